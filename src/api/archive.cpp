#include <string>
#include <vector>

#include "api/archive_names.h"
#include "api/archive_plan.h"
#include "api/archive_stream.h"
#include "api/archive_walk.h"
#include "api/archive_writer.h"
#include "api/disposition.h"
#include "api/handlers.h"
#include "api/remote_file.h"
#include "base/log.h"
#include "base/quote.h"
#include "frame/reply.h"
#include "remote/file_reader.h"
#include "remote/path.h"
#include "remote/streamed_copy.h"

namespace {

// Lines of one archive's notes that reach the log; the rest are counted in one line.
constexpr std::size_t kLoggedNotes = 100;

// The archive's file name: the folder's own name, or "archive" for a root or a "." that has none.
std::string archiveName(const std::string& shown, ArchiveFormat format) {
  std::string name = remotepath::base(shown);
  if (name.empty() || name == "." || name == ".." || name == "/" || name == "\\" || name.ends_with(':')) {
    name = "archive";
  }
  return name + "." + std::string(archiveExtension(format));
}

// Names and texts from the client and the server are quoted, as in the access log: a line feed
// or a NUL in a file name cannot forge a line.
void logNotes(const std::string& shown, const std::vector<std::string>& notes) {
  for (std::size_t i = 0; i < notes.size() && i < kLoggedNotes; ++i) {
    logRecord({.Level = LogLevel::Warning,
               .Message = "archive " + quoted(shown) + ": " + quoted(notes[i]),
               .Fields = {{"path", shown}, {"note", notes[i]}}});
  }
  if (notes.size() > kLoggedNotes) {
    logRecord({.Level = LogLevel::Warning,
               .Message = "archive " + quoted(shown) + ": " + std::to_string(notes.size() - kLoggedNotes) +
                          " more entries left out",
               .Fields = {{"path", shown}, {"more_notes", notes.size() - kLoggedNotes}}});
  }
}

// Answers a walk that cannot become an archive; false when it can.
bool refuseWalk(const Services& s, http::ResponseWriter& w, const FolderTree& tree, const std::string& shown) {
  switch (tree.Stopped) {
    case FolderTree::Stop::TooManyEntries:
      writeError(w, 413, "The folder holds more than " + std::to_string(s.Limits.ArchiveMaxFiles) +
                             " entries, the most one archive may hold (ARCHIVE_MAX_FILES)");
      return true;
    case FolderTree::Stop::TooManyBytes:
      writeError(w, 413, "The folder holds more than " + std::to_string(s.Limits.ArchiveMaxBytes) +
                             " bytes, the most one archive may hold (ARCHIVE_MAX_BYTES)");
      return true;
    case FolderTree::Stop::TooManyNameBytes:
      writeError(w, 413, "The folder holds more than " + std::to_string(s.Limits.ListMaxBytes) +
                             " bytes of names and paths, the most one archive may hold (LIST_MAX_BYTES)");
      return true;
    case FolderTree::Stop::TooDeep:
      writeError(w, 413, "The folder holds folders nested more than " + std::to_string(kMaxWalkDepth) +
                             " deep, the most one archive may hold");
      return true;
    case FolderTree::Stop::None: break;
  }
  if (!tree.Err) return false;
  if (writeChanged(w, *tree.Err, shown)) return true;
  writeError(w, 500, "Failed to read directory '" + shown + "': " + tree.Err->Text);
  return true;
}

}  // namespace

// Streams one archive of a folder and everything under it, in three steps: the folder is walked
// whole before the reply starts, so that the limits answer 413 and an unreadable folder 500; the
// walk is put in archive order; then the entries go out while the files are read one after
// another, the next ones opened ahead. What was left out is named in a last entry,
// ARCHIVE-ERRORS.txt, and in the log. A failure of the session itself after the reply has started
// ends the body without its end (no last chunk), so the client sees a cut download, never a whole
// archive that lacks files.
void handleArchive(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r) {
  const auto format = archiveFormatNamed(queryParam(r, {kArchiveQuery, "format"}));
  if (!format) {
    writeError(w, 400, "Parameter 'format' must be zip, tar or tar.gz.");
    return;
  }
  auto found = findRemoteFile(s.Sessions, who.Folder, w, queryParam(r, {kArchiveQuery, "path"}), false);
  if (!found) return;
  if (!found->Stat.IsDir) {
    writeError(w, 400, "Target path is not a directory.");
    return;
  }
  remote::SftpSession& session = *found->Session;
  const std::string& root = found->Real;
  const std::string& shown = found->Shown;

  const bool withLinks = *format != ArchiveFormat::Zip;
  // A zip entry's name has a 16-bit length; tar's pax headers hold any.
  const std::size_t maxPathBytes = *format == ArchiveFormat::Zip ? kZipMaxPathBytes : SIZE_MAX;
  const WalkLimits limits{.MaxEntries = s.Limits.ArchiveMaxFiles,
                          .MaxBytes = s.Limits.ArchiveMaxBytes,
                          .MaxNameBytes = s.Limits.ListMaxBytes,
                          .MaxPathBytes = maxPathBytes,
                          .WithLinks = withLinks};
  FolderTree tree = walkFolder(session, root, limits);
  if (refuseWalk(s, w, tree, shown)) return;
  ArchivePlan plan = planArchive(std::move(tree), withLinks, maxPathBytes);

  bool committed = false;
  const auto commit = [&] {
    if (committed) return;
    committed = true;
    w.header().set("Content-Type", std::string(archiveMediaType(*format)));
    w.header().set("Content-Disposition", contentDisposition(archiveName(shown, *format)));
    w.declareStreamedBody();
    w.writeHeader(200);
  };
  if (r.Method == "HEAD") {
    commit();
    return;
  }
  auto writer = ArchiveWriter::open(*format, s.Limits.ArchiveDeflate, [&](std::string_view bytes) {
    commit();
    return w.write(bytes).has_value();
  });
  if (!writer) {
    writeError(w, 500, "Failed to start the archive: " + writer.error().Text);
    return;
  }

  // A file large enough over a link long enough is read on its own over several sessions, as a
  // download is; the others one after another, the next ones opened ahead.
  const auto roundTrip = session.roundTrip();
  const auto large = [&](std::size_t i) {
    const ArchiveEntry& e = plan.Entries[i];
    return e.What == ArchiveEntry::Kind::File && remote::readsInStreams(s.Sessions.settings(), e.Size, roundTrip);
  };
  std::vector<std::size_t> files;  // indices of the files among the entries, in order
  for (std::size_t i = 0; i < plan.Entries.size(); ++i) {
    if (plan.Entries[i].What == ArchiveEntry::Kind::File && !large(i)) files.push_back(i);
  }
  remote::FileReader reader = session.readFiles(files.size(), [&](std::size_t k) {
    return remote::SequenceFile{.Path = entryServerPath(root, plan.path(files[k])), .Size = plan.Entries[files[k]].Size};
  });
  const SeparateFiles separate{
      .Takes = large,
      .Read = [&](std::size_t i, const sftp::Output& output) -> remote::Transfer {
        const std::string path = entryServerPath(root, plan.path(i));
        auto looked = session.lookUp(path);
        if (!looked) return {0, looked.error()};
        if (looked->Stat.IsDir || looked->Stat.Size != static_cast<std::int64_t>(plan.Entries[i].Size)) {
          return {0, Error("the file changed since its folder was read", ErrorKind::Changed)};
        }
        auto file = session.open(path, looked->AtPath);
        if (!file) return {0, file.error()};
        return remote::copyRangeOver(s.Sessions, who.Folder, *file, path, looked->Stat, 0, looked->Stat.Size, output);
      }};
  const std::optional<Error> broken = streamArchive(**writer, reader, plan, separate);
  logNotes(shown, plan.Notes);
  if (!broken) return;
  if ((*writer)->sinkFailed()) {
    w.abort();  // the client has gone: nothing more can reach it
    return;
  }
  if (!committed) {
    // Nothing has left yet: the failure can still be the reply.
    writeError(w, 500, "Failed to read remote folder: " + broken->Text);
    return;
  }
  logRecord({.Level = LogLevel::Error,
             .Message = "archive " + quoted(shown) + ": cut short: " + quoted(broken->Text),
             .Fields = {{"path", shown}, {"error", broken->Text}}});
  w.abort();
}
