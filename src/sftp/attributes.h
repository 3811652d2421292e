#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sftp/wire.h"

namespace sftp {

// Flags of the version 3 attribute block: which fields follow.
inline constexpr std::uint32_t SSH_FILEXFER_ATTR_SIZE = 0x00000001;
inline constexpr std::uint32_t SSH_FILEXFER_ATTR_UIDGID = 0x00000002;
inline constexpr std::uint32_t SSH_FILEXFER_ATTR_PERMISSIONS = 0x00000004;
inline constexpr std::uint32_t SSH_FILEXFER_ATTR_ACMODTIME = 0x00000008;
inline constexpr std::uint32_t SSH_FILEXFER_ATTR_EXTENDED = 0x80000000;

// File-type bits of the permissions field.
inline constexpr std::uint32_t kFileTypeMask = 0xF000;
inline constexpr std::uint32_t kFileTypeDirectory = 0x4000;
inline constexpr std::uint32_t kFileTypeRegular = 0x8000;

// One attribute block as the server sent it; a field counts only when its flag is set.
struct Attributes {
  std::uint32_t Flags = 0;
  std::uint64_t Size = 0;
  std::uint32_t Uid = 0;
  std::uint32_t Gid = 0;
  std::uint32_t Permissions = 0;
  std::uint32_t Atime = 0;
  std::uint32_t Mtime = 0;
  std::vector<std::pair<std::string, std::string>> Extended;

  [[nodiscard]] bool has(std::uint32_t flag) const { return (Flags & flag) != 0; }
  [[nodiscard]] bool isDirectory() const {
    return has(SSH_FILEXFER_ATTR_PERMISSIONS) && (Permissions & kFileTypeMask) == kFileTypeDirectory;
  }
  [[nodiscard]] bool isRegular() const {
    return has(SSH_FILEXFER_ATTR_PERMISSIONS) && (Permissions & kFileTypeMask) == kFileTypeRegular;
  }

  bool operator==(const Attributes&) const = default;
};

// Attribute block:
//   uint32 flags
//   uint64 size                      if flags & SSH_FILEXFER_ATTR_SIZE
//   uint32 uid, uint32 gid           if flags & SSH_FILEXFER_ATTR_UIDGID
//   uint32 permissions               if flags & SSH_FILEXFER_ATTR_PERMISSIONS
//   uint32 atime, uint32 mtime       if flags & SSH_FILEXFER_ATTR_ACMODTIME
//   uint32 extended_count, then that many (string type, string data)
//                                    if flags & SSH_FILEXFER_ATTR_EXTENDED
// Flag bits that version 3 does not define carry no fields and are kept as they came.
Attributes readAttributes(Reader& r);
void writeAttributes(Writer& w, const Attributes& a);

}  // namespace sftp
