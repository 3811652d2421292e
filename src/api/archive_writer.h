#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <locale.h>

#include "base/error.h"

struct archive;

enum class ArchiveFormat { Zip, Tar, TarGz };

// The format a query names: "zip" (or nothing), "tar", "tar.gz"; none for anything else.
std::optional<ArchiveFormat> archiveFormatNamed(std::string_view name);
// The file name extension of a format ("zip", "tar", "tar.gz") and its media type.
std::string_view archiveExtension(ArchiveFormat format);
std::string_view archiveMediaType(ArchiveFormat format);

// libarchive's writer with its output fed to a sink as it is produced, nothing kept but
// libarchive's own block (64 KiB) and, for zip, its central directory (about 100 bytes and the
// name per entry). Zip entries are stored, or deflated when asked; a file of 4 GiB or more gets
// Zip64 sizes, and names beyond ASCII are flagged as UTF-8. Tar is POSIX ustar with pax extended
// headers where ustar cannot hold a name, a link target or a size (UTF-8 names); tar.gz is that,
// gzip-compressed. Paths are relative, elements separated by '/'. Used by one thread.
class ArchiveWriter {
 public:
  // Takes the archive's bytes; false when they cannot be taken (the client has gone), which
  // fails the write that produced them and every later one.
  using Sink = std::function<bool(std::string_view)>;

  static Result<std::unique_ptr<ArchiveWriter>> open(ArchiveFormat format, bool deflate, Sink sink);

  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  // Frees the writer; an archive not closed gets no end (its last bytes are not written).
  ~ArchiveWriter();

  // mode: the permission bits (07777); mtime: seconds since 1970, UTC.
  Result<void> addDirectory(std::string_view path, std::uint32_t mode, std::int64_t mtime);
  Result<void> addSymlink(std::string_view path, std::string_view target, std::int64_t mtime);
  // The header of a file of size bytes; exactly size bytes must follow through writeData.
  Result<void> beginFile(std::string_view path, std::uint64_t size, std::uint32_t mode, std::int64_t mtime);
  Result<void> writeData(std::span<const std::byte> data);
  // Writes zero bytes until the file begun last has its declared size.
  Result<void> padFile();
  // Writes the archive's end (zip's central directory, tar's end blocks) and the last bytes.
  Result<void> close();

  // The sink refused bytes.
  [[nodiscard]] bool sinkFailed() const { return sinkFailed_; }

  // libarchive's output: hands buffer to the sink; -1 once the sink has refused.
  long deliver(const void* buffer, std::size_t length);

 private:
  explicit ArchiveWriter(Sink sink);
  // The error of a call that did not return ARCHIVE_OK or ARCHIVE_WARN.
  Result<void> check(int status, std::string_view what);
  // Writes an entry's header; dataBytes of data are owed to it after.
  Result<void> writeHeader(struct archive_entry* entry, std::uint64_t dataBytes);

  // libarchive reads the character set of names from the thread's locale: it is UTF-8 while
  // the writer lives (names pass through unchanged, and zip flags those beyond ASCII).
  locale_t utf8_ = nullptr;
  locale_t previous_ = nullptr;
  Sink sink_;
  struct archive* archive_ = nullptr;
  bool sinkFailed_ = false;
  bool closed_ = false;
  std::uint64_t fileLeft_ = 0;  // bytes still owed to the file begun last
};
