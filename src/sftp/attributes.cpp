/*
 * Converts file attributes between their SFTP wire form and the Attributes struct. The flags word
 * comes first and decides which fields follow, so reader and writer must test the same flags in
 * the same order.
 */
#include "sftp/attributes.h"

namespace sftp {

// Fields whose flag is unset keep their defaults. An Attributes comes back even after a failed
// read, so the caller must check r before using it.
Attributes readAttributes(Reader& r) {
  Attributes a;
  a.Flags = r.readU32("attrs flags");
  if (a.has(SSH_FILEXFER_ATTR_SIZE)) a.Size = r.readU64("attrs size");
  if (a.has(SSH_FILEXFER_ATTR_UIDGID)) {
    a.Uid = r.readU32("attrs uid");
    a.Gid = r.readU32("attrs gid");
  }
  if (a.has(SSH_FILEXFER_ATTR_PERMISSIONS)) a.Permissions = r.readU32("attrs permissions");
  if (a.has(SSH_FILEXFER_ATTR_ACMODTIME)) {
    a.Atime = r.readU32("attrs atime");
    a.Mtime = r.readU32("attrs mtime");
  }
  if (a.has(SSH_FILEXFER_ATTR_EXTENDED)) {
    std::uint32_t count = r.readU32("attrs extended count");
    // Each pair takes at least two length fields, so a count beyond that is a lie.
    if (count > r.remaining() / 8) r.fail("attrs extended count");
    for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
      std::string_view type = r.readString("attrs extended type");
      std::string_view data = r.readString("attrs extended data");
      // Keeps a pair only when both strings were read whole.
      if (r.ok()) a.Extended.emplace_back(type, data);
    }
  }
  return a;
}

// Flags alone select what is sent: a value set without its flag is left out.
void writeAttributes(Writer& w, const Attributes& a) {
  w.writeU32(a.Flags);
  if (a.has(SSH_FILEXFER_ATTR_SIZE)) w.writeU64(a.Size);
  if (a.has(SSH_FILEXFER_ATTR_UIDGID)) {
    w.writeU32(a.Uid);
    w.writeU32(a.Gid);
  }
  if (a.has(SSH_FILEXFER_ATTR_PERMISSIONS)) w.writeU32(a.Permissions);
  if (a.has(SSH_FILEXFER_ATTR_ACMODTIME)) {
    w.writeU32(a.Atime);
    w.writeU32(a.Mtime);
  }
  if (a.has(SSH_FILEXFER_ATTR_EXTENDED)) {
    w.writeU32(static_cast<std::uint32_t>(a.Extended.size()));
    for (const auto& [type, data] : a.Extended) {
      w.writeString(type);
      w.writeString(data);
    }
  }
}

}  // namespace sftp
