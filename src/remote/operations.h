#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sftp/client.h"

// The remote operations the endpoints use on an open SFTP client, with the error texts that
// reach users.
namespace remote {

// What a stat or a directory read says about one file.
struct Entry {
  std::string Name;
  std::int64_t Size = 0;   // the size attribute taken as signed; 0 when absent
  bool IsDir = false;      // permissions present with file-type bits 0x4000
  std::int64_t Mtime = 0;  // seconds since 1970-01-01 00:00:00 UTC; 0 when absent
  bool HasSize = false;    // the server reported the size
  bool HasMtime = false;   // the server reported the modification time
  std::uint32_t Permissions = 0;  // mode and file-type bits, as reported; 0 when absent
  bool HasPermissions = false;
};

// The entry a directory listing's name stands for, named by the last element of its file name.
Entry listedEntry(sftp::NameEntry name);
// The entry of attributes the server reported, named name.
Entry entryOf(std::string name, const sftp::Attributes& attrs);

// What an entry is, by the file-type bits of its permissions; without them a folder when IsDir,
// else a file.
enum class EntryKind { File, Folder, Link, Other };
EntryKind kindOf(const Entry& e);

// The state of a file opened for reading: what the file operations below need. Close it before
// the client.
struct OpenFile {
  std::string Handle;  // opaque bytes from the server
  std::string Path;    // as given to openForReading
  std::int64_t Offset = 0;
  bool Open = false;
};

// Entries in the order the server sent them, and the error that ended the read early, if any.
struct DirectoryListing {
  std::vector<Entry> Entries;
  std::optional<Error> Err;
  // The directory holds more entries (TooMany) or more bytes of names (TooManyBytes) than the
  // listing may: reading stopped there.
  bool TooMany = false;
  bool TooManyBytes = false;
};

// No limit on the entries of a listing.
inline constexpr std::size_t kAnyNumberOfEntries = SIZE_MAX;

// Bytes read or copied, and the error that ended it, if any.
struct Transfer {
  std::int64_t Count = 0;
  std::optional<Error> Err;
};

// The path of the one name REALPATH "." returns.
Result<std::string> workingDirectory(sftp::Client& client);

// OPENDIR, READDIR until a STATUS, then CLOSE. "." and ".." are left out. An error status or a
// broken connection keeps the entries read before it; a malformed reply keeps none. Past
// maxEntries the reading stops with TooMany and "directory has more than <n> entries", past
// maxNameBytes bytes of names with TooManyBytes and "directory holds more than <n> bytes of
// names": a server whose listing never ends, or whose names are long, cannot fill the memory.
// Checked (for a canonical path, see sftp/same_file.h): the path's LSTAT goes out with the
// OPENDIR and must show a folder, as must another sent right behind it; the handle's FSTAT,
// sent with the first READDIRs, and the "." entry must agree with it where the server gives
// them; else no entries and an ErrorKind::Changed error.
DirectoryListing readDirectory(sftp::Client& client, std::string_view path,
                               std::size_t maxEntries = kAnyNumberOfEntries,
                               std::size_t maxNameBytes = kAnyNumberOfEntries, bool checked = false);

// A page of a listing, handed over as it comes; false: no more are wanted.
using EntryPages = std::function<bool(std::vector<Entry>&& page)>;
// As readDirectory, with the entries handed to sink a page at a time as the server sends them
// instead of kept (the listing returned holds none), so that a long folder is never held whole.
// Pages handed over before a failure stay handed over: checked, a "." entry that disagrees comes
// as an ErrorKind::Changed error after them, and the caller must take nothing it got as listed.
DirectoryListing readDirectoryPages(sftp::Client& client, std::string_view path, std::size_t maxEntries,
                                    std::size_t maxNameBytes, bool checked, const EntryPages& sink);

// STAT (symbolic links followed); the entry is named by the last element of path.
Result<Entry> statPath(sftp::Client& client, std::string_view path);

// OPEN for reading; the file starts at offset 0. Checked (for a canonical path), the OPEN goes
// out between REALPATHs of the path that must give it back (see Client::openBetweenRealPaths).
Result<OpenFile> openForReading(sftp::Client& client, std::string_view path, bool checked = false);

// Fills buffer from the file's offset and advances the offset by the count. "EOF" when the file
// ended first.
Transfer readFile(sftp::Client& client, OpenFile& file, std::span<std::byte> buffer);

// Copies the file from its offset to its end into output, and advances the offset by the count.
// A fresh STAT of the file's path sizes the read-ahead: a regular file above 32768 bytes is read
// with W = min(size / 32768 + 1, 64) and at most W + 1 READs outstanding, anything else one READ
// at a time. A failed STAT ends the copy before any byte is written. The end of the file is no
// error.
Transfer copyFile(sftp::Client& client, OpenFile& file, const sftp::Output& output);

// Copies length bytes from offset into output (fewer when the file ends first); the file's own
// offset is left alone. Windowed like copyFile, by the length instead of the file's size, and
// with no STAT.
Transfer copyRange(sftp::Client& client, const OpenFile& file, std::int64_t offset, std::int64_t length,
                   const sftp::Output& output);

// CLOSE of the handle, which is forgotten either way.
Result<void> closeFile(sftp::Client& client, OpenFile& file);

}  // namespace remote
