#include "sftp/same_file.h"

namespace sftp {

std::optional<std::string> unexpectedAtPath(const Attributes& atPath, bool folder) {
  constexpr std::uint32_t kFileTypeLink = 0xA000;
  if (!atPath.has(SSH_FILEXFER_ATTR_PERMISSIONS)) return std::nullopt;
  const std::uint32_t type = atPath.Permissions & kFileTypeMask;
  if (type == kFileTypeLink) return "a symbolic link is there now";
  if (type != (folder ? kFileTypeDirectory : kFileTypeRegular)) {
    return folder ? "it is no longer a folder" : "it is no longer a file";
  }
  return std::nullopt;
}

std::optional<std::string_view> openedDiffers(const Attributes& atPath, const Attributes& opened) {
  const auto both = [&](std::uint32_t flag) { return atPath.has(flag) && opened.has(flag); };
  if (both(SSH_FILEXFER_ATTR_PERMISSIONS) &&
      (atPath.Permissions & kFileTypeMask) != (opened.Permissions & kFileTypeMask)) {
    return "type";
  }
  if (both(SSH_FILEXFER_ATTR_SIZE) && atPath.Size != opened.Size) return "size";
  if (both(SSH_FILEXFER_ATTR_ACMODTIME) && atPath.Mtime != opened.Mtime) return "modification time";
  if (both(SSH_FILEXFER_ATTR_PERMISSIONS) && atPath.Permissions != opened.Permissions) return "permissions";
  if (both(SSH_FILEXFER_ATTR_UIDGID) && (atPath.Uid != opened.Uid || atPath.Gid != opened.Gid)) return "owner";
  return std::nullopt;
}

std::optional<Error> checkOpened(const Result<Attributes>& opened, const Attributes& atPath, bool folder) {
  if (!opened && folder && opened.error().Kind == ErrorKind::Status) return std::nullopt;
  if (!opened) return opened.error();
  if (const auto field = openedDiffers(atPath, *opened)) return changedError(folder, "its " + std::string(*field) + " differs");
  return std::nullopt;
}

std::optional<Error> checkAfterOpen(const Result<Attributes>& after, const Attributes& atPath) {
  if (!after) return after.error();
  if (auto why = unexpectedAtPath(*after, true)) return changedError(true, *why);
  if (const auto field = openedDiffers(atPath, *after)) return changedError(true, "its " + std::string(*field) + " differs");
  return std::nullopt;
}

std::optional<Error> checkDotEntry(const Attributes& dot, const Attributes& atPath) {
  if (const auto field = openedDiffers(atPath, dot)) return changedError(true, "its " + std::string(*field) + " differs");
  return std::nullopt;
}

Error changedError(bool folder, std::string_view why) {
  return Error(std::string(folder ? "The folder" : "The file") + " changed while it was opened (" + std::string(why) +
                   "); try again",
               ErrorKind::Changed);
}

}  // namespace sftp
