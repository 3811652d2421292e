/*
 * Turns a sequence of folder, link and file entries into a zip, tar or tar.gz byte stream through
 * libarchive. Finished blocks leave through writeCallback and deliver to the caller's sink, so a
 * write may succeed before its bytes have been offered to the sink. A file needs beginFile first,
 * then writeData or padFile until fileLeft_ reaches zero; close comes last. A refusal by the sink
 * is kept in sinkFailed_, which stops later output and decides which error check reports.
 */
#include "api/archive_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <memory>

namespace {

// What libarchive gathers before it calls the sink: one HTTP chunk of a useful size. The last
// block is not padded to it.
constexpr int kBlockBytes = 64 * 1024;

la_ssize_t writeCallback(struct archive*, void* self, const void* buffer, size_t length) {
  return static_cast<ArchiveWriter*>(self)->deliver(buffer, length);
}

struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using EntryPtr = std::unique_ptr<archive_entry, EntryDeleter>;

// The temporary string gives libarchive a NUL-terminated path, which a string_view need not be.
// The mask keeps permission bits only, since the type is set separately: 0100644 becomes 0644.
EntryPtr newEntry(struct archive* a, std::string_view path, unsigned type, std::uint32_t mode, std::int64_t mtime) {
  EntryPtr e(archive_entry_new2(a));
  archive_entry_copy_pathname(e.get(), std::string(path).c_str());
  archive_entry_set_filetype(e.get(), type);
  archive_entry_set_perm(e.get(), static_cast<mode_t>(mode & 07777));
  archive_entry_set_mtime(e.get(), static_cast<time_t>(mtime), 0);
  return e;
}

}  // namespace

std::optional<ArchiveFormat> archiveFormatNamed(std::string_view name) {
  if (name.empty() || name == "zip") return ArchiveFormat::Zip;
  if (name == "tar") return ArchiveFormat::Tar;
  if (name == "tar.gz") return ArchiveFormat::TarGz;
  return std::nullopt;
}

std::string_view archiveExtension(ArchiveFormat format) {
  switch (format) {
    case ArchiveFormat::Zip: return "zip";
    case ArchiveFormat::Tar: return "tar";
    case ArchiveFormat::TarGz: return "tar.gz";
  }
  return "zip";
}

std::string_view archiveMediaType(ArchiveFormat format) {
  switch (format) {
    case ArchiveFormat::Zip: return "application/zip";
    case ArchiveFormat::Tar: return "application/x-tar";
    case ArchiveFormat::TarGz: return "application/gzip";
  }
  return "application/octet-stream";
}

// uselocale changes only the calling thread, so the writer must be destroyed on the thread that
// made it. If newlocale fails, the thread's locale stays as it was and the destructor restores
// nothing.
ArchiveWriter::ArchiveWriter(Sink sink) : sink_(std::move(sink)) {
  utf8_ = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8_ != nullptr) previous_ = uselocale(utf8_);
}

ArchiveWriter::~ArchiveWriter() {
  if (archive_ != nullptr) {
    // Nothing more reaches the sink: an archive cut short must not get an end that makes it look whole.
    if (!closed_) sinkFailed_ = true;
    // Freeing an archive that is still open also closes it, which can call deliver; the flag
    // therefore has to be set before this.
    archive_write_free(archive_);
  }
  if (utf8_ != nullptr) {
    // The old locale goes back first, because a locale still in use by the thread must not be
    // freed.
    uselocale(previous_);
    freelocale(utf8_);
  }
}

// libarchive keeps the writer's address for its callback, so the object lives on the heap and
// stays put. On an early return its destructor frees the archive and restores the locale.
Result<std::unique_ptr<ArchiveWriter>> ArchiveWriter::open(ArchiveFormat format, bool deflate, Sink sink) {
  std::unique_ptr<ArchiveWriter> w(new ArchiveWriter(std::move(sink)));
  w->archive_ = archive_write_new();
  if (w->archive_ == nullptr) return fail("archive: out of memory");
  struct archive* a = w->archive_;
  int status = ARCHIVE_OK;
  if (format == ArchiveFormat::Zip) {
    status = archive_write_set_format_zip(a);
    if (status == ARCHIVE_OK) {
      status = archive_write_set_options(
          a, deflate ? "zip:compression=deflate,zip:hdrcharset=UTF-8" : "zip:compression=store,zip:hdrcharset=UTF-8");
    }
  } else {
    status = archive_write_set_format_pax_restricted(a);
    if (status == ARCHIVE_OK && format == ArchiveFormat::TarGz) status = archive_write_add_filter_gzip(a);
  }
  if (auto ok = w->check(status, "archive: set-up"); !ok) return fail(ok.error());
  archive_write_set_bytes_per_block(a, kBlockBytes);
  archive_write_set_bytes_in_last_block(a, 1);
  if (auto ok = w->check(archive_write_open(a, w.get(), nullptr, writeCallback, nullptr), "archive: open"); !ok) {
    return fail(ok.error());
  }
  return w;
}

long ArchiveWriter::deliver(const void* buffer, std::size_t length) {
  if (sinkFailed_) return -1;
  if (!sink_(std::string_view(static_cast<const char*>(buffer), length))) {
    sinkFailed_ = true;
    return -1;
  }
  return static_cast<long>(length);
}

// A warning counts as success. The sink's refusal is tested before libarchive's own text, so
// callers can tell a lost connection from an archive error.
Result<void> ArchiveWriter::check(int status, std::string_view what) {
  if (status == ARCHIVE_OK || status == ARCHIVE_WARN) return {};
  if (sinkFailed_) return fail("http: connection closed", ErrorKind::ConnectionLost);
  const char* text = archive_error_string(archive_);
  return fail(std::string(what) + ": " + (text != nullptr ? text : "failed"));
}

// Clearing fileLeft_ first means a failed header owes nothing: writeData then refuses any bytes
// and padFile writes none.
Result<void> ArchiveWriter::writeHeader(archive_entry* entry, std::uint64_t dataBytes) {
  fileLeft_ = 0;
  auto ok = check(archive_write_header(archive_, entry), "archive: header");
  if (ok) fileLeft_ = dataBytes;
  return ok;
}

Result<void> ArchiveWriter::addDirectory(std::string_view path, std::uint32_t mode, std::int64_t mtime) {
  return writeHeader(newEntry(archive_, path, AE_IFDIR, mode, mtime).get(), 0);
}

Result<void> ArchiveWriter::addSymlink(std::string_view path, std::string_view target, std::int64_t mtime) {
  EntryPtr e = newEntry(archive_, path, AE_IFLNK, 0777, mtime);
  archive_entry_copy_symlink(e.get(), std::string(target).c_str());
  return writeHeader(e.get(), 0);
}

Result<void> ArchiveWriter::beginFile(std::string_view path, std::uint64_t size, std::uint32_t mode,
                                      std::int64_t mtime) {
  EntryPtr e = newEntry(archive_, path, AE_IFREG, mode, mtime);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(size));
  return writeHeader(e.get(), size);
}

// Oversized data is refused whole: with 10 bytes owed, a span of 12 writes nothing.
Result<void> ArchiveWriter::writeData(std::span<const std::byte> data) {
  if (data.size() > fileLeft_) return fail("archive: more data than the file's size");
  while (!data.empty()) {
    const la_ssize_t n = archive_write_data(archive_, data.data(), data.size());
    // A negative result is a status code; zero is made fatal because the loop would otherwise
    // never advance.
    if (n <= 0) return check(n < 0 ? static_cast<int>(n) : ARCHIVE_FATAL, "archive: data");
    data = data.subspan(static_cast<std::size_t>(n));
    fileLeft_ -= static_cast<std::uint64_t>(n);
  }
  return {};
}

// writeData lowers fileLeft_, which ends the loop: 150000 owed bytes go out as 65536, 65536 and
// 18928.
Result<void> ArchiveWriter::padFile() {
  static const std::array<std::byte, 65536> kZeros{};
  while (fileLeft_ > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(fileLeft_, kZeros.size()));
    if (auto ok = writeData(std::span(kZeros).first(n)); !ok) return ok;
  }
  return {};
}

// Closing flushes what libarchive still buffers, so a refusal by the sink may first show here.
Result<void> ArchiveWriter::close() {
  auto ok = check(archive_write_close(archive_), "archive: end");
  closed_ = true;
  return ok;
}
