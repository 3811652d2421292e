#include "sftp/same_file.h"

namespace sftp {

namespace {

constexpr std::uint32_t kFileTypeLink = 0xA000;

// The first field in which opened differs from atPath, as the error of a changed file or folder.
std::optional<Error> changedIn(const Attributes& atPath, const Attributes& opened, bool folder) {
  const auto field = openedDiffers(atPath, opened);
  if (!field) return std::nullopt;
  return changedError(folder, "its " + std::string(*field) + " differs");
}

}  // namespace

bool isLink(const Attributes& a) {
  return a.has(SSH_FILEXFER_ATTR_PERMISSIONS) && (a.Permissions & kFileTypeMask) == kFileTypeLink;
}

std::optional<std::string> unexpectedAtPath(const Attributes& atPath, bool folder) {
  if (!atPath.has(SSH_FILEXFER_ATTR_PERMISSIONS)) return std::nullopt;
  if (isLink(atPath)) return "a symbolic link is there now";
  const std::uint32_t type = atPath.Permissions & kFileTypeMask;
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
  return changedIn(atPath, *opened, folder);
}

std::optional<Error> checkAfterOpen(const Result<Attributes>& after, const Attributes& atPath) {
  if (!after) return after.error();
  if (auto why = unexpectedAtPath(*after, true)) return changedError(true, *why);
  return changedIn(atPath, *after, true);
}

std::optional<Error> checkDotEntry(const Attributes& dot, const Attributes& atPath) {
  return changedIn(atPath, dot, true);
}

std::optional<Error> checkResolvesToItself(const Result<std::string>& real, std::string_view path, bool folder) {
  // The path resolved a moment ago: a server that cannot resolve it now was caught mid-swap.
  if (!real && real.error().Kind == ErrorKind::Status) return changedError(folder, "it does not resolve now");
  if (!real) return real.error();
  if (*real != path) return changedError(folder, "it resolves to another path now");
  return std::nullopt;
}

Error changedError(bool folder, std::string_view why) {
  return Error(std::string(folder ? "The folder" : "The file") + " changed while it was opened (" + std::string(why) +
                   "); try again",
               ErrorKind::Changed);
}

}  // namespace sftp
