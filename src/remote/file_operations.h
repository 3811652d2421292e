#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "remote/session.h"
#include "remote/write_error.h"

// The file operations of writes on one session: folders made, entries moved, files copied and
// entries removed. Paths are the server's, from resolve or resolveForWrite (canonical when the
// session is confined) or built below them from plain names. Nothing here follows a link at the
// last element of a path it changes: a link is moved or removed as itself.
namespace remote {

// Why a name the server listed cannot be one element of a path that a write acts on: empty text,
// "." or "..", a '/' or a NUL (the path would lead elsewhere); empty when it can. The confined
// rule also refuses a '\', as resolveForWrite does, since a server that separates by it would
// climb out.
std::string_view plainNameProblem(std::string_view name);
std::string_view confinedNameProblem(std::string_view name);

// A folder that makeFolders stands behind: where it is, and whether it was there already.
struct MadeFolder {
  WriteTarget Target;
  bool Existed = false;
};

// Makes the folder that requested names (MKDIR), resolved for writing. Without parents, its
// folder must be there and nothing may be at the name (an "already exists" error otherwise).
// With parents, the folders missing above it are made first, from the top down, each resolved for
// writing as the last one is; a folder already at the name is no error, anything else there is.
// At most kMaxFolderDepth folders are made at once.
Result<MadeFolder> makeFolders(SftpSession& session, std::string_view requested, bool parents);
inline constexpr std::size_t kMaxFolderDepth = 256;

// MKDIR of path alone.
Result<void> makeFolderAt(SftpSession& session, const std::string& path);

// Moves the entry at from (as itself: a link moves as a link) to the name to. Nothing at to: a
// RENAME. Something there: an "already exists" error unless replace; a folder there is never
// replaced; a file or link there is replaced in one step by posix-rename when the server offers
// it, else by REMOVE then RENAME (between the two the name is briefly missing).
Result<void> moveEntry(SftpSession& session, const WriteTarget& from, const WriteTarget& to, bool replace);

// A file copied, or how far it got.
struct FileCopy {
  std::uint64_t Bytes = 0;   // bytes in the new file
  bool ServerSide = false;   // copied by the server alone (copy-data)
  std::optional<Error> Err;  // set: nothing is left at the new path
};

// The permission bits an entry reports, for its copy; none when it reports none.
std::optional<std::uint32_t> permissionsOf(const Entry& entry);

// Bytes of a streamed copy read ahead of its writes at most.
inline constexpr std::size_t kCopyBufferBytes = 2 * 1024 * 1024;

// Copies the regular file at from to the new file at to, made with CREAT|EXCL so that nothing
// there is ever replaced, with permissions' bits (none: the server's default): by copy-data when the server offers
// it, else streamed, pipelined READs of kCopyBufferBytes at a time feeding pipelined WRITEs; then
// fsync when the server offers it.
// Confined, from is opened checked (see openForReading). A copy that fails removes the new file.
FileCopy copyFile(SftpSession& session, const std::string& from, const std::string& to,
                  std::optional<std::uint32_t> permissions);

// Removes the entry at path as itself: RMDIR for a folder (which must be empty), REMOVE for
// anything else (a link goes, its target stays).
Result<void> removeEntry(SftpSession& session, const std::string& path, bool folder);

// What is at target (which must have an Existing): its type as the LSTAT gave it, but a folder
// whose READLINK answers is a link. A server whose LSTAT follows links (ProFTPD's reports the
// target's type) cannot tell a link to a folder from the folder by the type alone.
EntryKind kindAt(SftpSession& session, const WriteTarget& target);

// One entry of removeEntries: a server path and whether a folder is there.
struct Removal {
  std::string Path;
  bool Folder = false;
};

// What removeEntries did: entries gone (those already gone count), and the first failure.
struct Removed {
  std::size_t Count = 0;
  std::optional<Error> Err;
  std::size_t FailedAt = 0;  // with Err: the index of the entry that failed
};

// The most removals sent in one write.
inline constexpr std::size_t kRemovalBatch = 64;

// Removes the entries in order (RMDIR or REMOVE), up to kRemovalBatch sent at once. The first
// failure stops it after the answers of its batch; an entry already gone is no failure.
Removed removeEntries(SftpSession& session, std::span<const Removal> entries);

// Confined: the folder at path (canonical) is still where it was, its REALPATH giving path back;
// else ErrorKind::Changed, since a link put in its place would lead what is done inside it
// elsewhere. Unconfined: nothing to check.
Result<void> checkFolder(SftpSession& session, const std::string& path);

}  // namespace remote
