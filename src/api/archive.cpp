#include <ctime>
#include <string>
#include <vector>

#include "api/archive_walk.h"
#include "api/archive_writer.h"
#include "api/disposition.h"
#include "api/handlers.h"
#include "api/remote_file.h"
#include "base/log.h"
#include "frame/config.h"
#include "frame/reply.h"
#include "remote/file_reader.h"
#include "remote/path.h"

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

// A name for the notes entry that no top-level entry of the folder has.
std::string notesName(const std::vector<ArchiveEntry>& entries) {
  std::string name = "ARCHIVE-ERRORS.txt";
  for (int n = 1;; ++n) {
    bool taken = false;
    for (const ArchiveEntry& e : entries) {
      if (e.Path == name) {
        taken = true;
        break;
      }
    }
    if (!taken) return name;
    name = "ARCHIVE-ERRORS-" + std::to_string(n) + ".txt";
  }
}

bool perFile(const Error& e) { return e.Kind == ErrorKind::Status || e.Kind == ErrorKind::Eof; }

void logNotes(const std::string& shown, const std::vector<std::string>& notes) {
  for (std::size_t i = 0; i < notes.size() && i < kLoggedNotes; ++i) logLine("archive " + shown + ": " + notes[i]);
  if (notes.size() > kLoggedNotes) {
    logLine("archive " + shown + ": " + std::to_string(notes.size() - kLoggedNotes) + " more entries left out");
  }
}

}  // namespace

// Streams one archive of a folder and everything under it. The folder is walked whole before
// the reply starts, so that the limits answer 413 and an unreadable folder 500; then the entries
// go out in the walk's order while the files are read one after another, the next ones opened
// ahead. A file is opened and its first bytes read before its header is written: one that cannot
// be is left out. One that fails after its header is padded with zero bytes to its listed size,
// so the archive stays whole. Both are named in a last entry, ARCHIVE-ERRORS.txt, and in the log.
// A failure of the session itself after the reply has started ends the body without its end
// (no last chunk), so the client sees a cut download, never a whole archive that lacks files.
void handleArchive(http::ResponseWriter& w, const http::Request& r) {
  const auto format = archiveFormatNamed(r.query("format"));
  if (!format) {
    writeError(w, 400, "Parameter 'format' must be zip, tar or tar.gz.");
    return;
  }
  auto found = findRemoteFile(w, r.query("path"), false);
  if (!found) return;
  if (!found->Stat.IsDir) {
    writeError(w, 400, "Target path is not a directory.");
    return;
  }
  remote::SftpSession& session = *found->Session;
  const std::string& root = found->Real;
  const std::string& shown = found->Shown;

  FolderWalk walk = walkFolder(session, root,
                               {.MaxEntries = static_cast<std::size_t>(cfg.ArchiveMaxFiles),
                                .MaxBytes = static_cast<std::uint64_t>(cfg.ArchiveMaxBytes),
                                .WithLinks = *format != ArchiveFormat::Zip});
  switch (walk.Stopped) {
    case FolderWalk::Stop::TooManyEntries:
      writeError(w, 413, "The folder holds more than " + std::to_string(cfg.ArchiveMaxFiles) +
                             " entries, the most one archive may hold (ARCHIVE_MAX_FILES)");
      return;
    case FolderWalk::Stop::TooManyBytes:
      writeError(w, 413, "The folder holds more than " + std::to_string(cfg.ArchiveMaxBytes) +
                             " bytes, the most one archive may hold (ARCHIVE_MAX_BYTES)");
      return;
    case FolderWalk::Stop::None: break;
  }
  if (walk.Err) {
    writeError(w, 500, "Failed to read directory '" + shown + "': " + walk.Err->Text);
    return;
  }

  bool committed = false;
  const auto commit = [&] {
    if (committed) return;
    committed = true;
    w.header().set("Content-Type", std::string(archiveMediaType(*format)));
    w.header().set("Content-Disposition", contentDisposition(archiveName(shown, *format)));
    w.writeHeader(200);
  };
  if (r.Method == "HEAD") {
    commit();
    return;
  }

  auto writer = ArchiveWriter::open(*format, cfg.ArchiveDeflate, [&](std::string_view bytes) {
    commit();
    return w.write(bytes).has_value();
  });
  if (!writer) {
    writeError(w, 500, "Failed to start the archive: " + writer.error().Text);
    return;
  }
  ArchiveWriter& out = **writer;

  std::vector<std::size_t> files;  // indices of the files among the entries, in order
  for (std::size_t i = 0; i < walk.Entries.size(); ++i) {
    if (walk.Entries[i].What == ArchiveEntry::Kind::File) files.push_back(i);
  }
  remote::FileReader reader = session.readFiles(files.size(), [&](std::size_t k) {
    const ArchiveEntry& e = walk.Entries[files[k]];
    return remote::SequenceFile{.Path = entryServerPath(root, e.Path), .Size = e.Size};
  });
  std::vector<std::string>& notes = walk.Notes;

  // The reply cannot go on: the client has gone, or the session or the archive failed.
  std::optional<Error> broken;
  const auto check = [&](Result<void> step) {
    if (!step && !broken) broken = step.error();
    return !broken;
  };
  for (const ArchiveEntry& e : walk.Entries) {
    if (broken) break;
    switch (e.What) {
      case ArchiveEntry::Kind::Folder: check(out.addDirectory(e.Path, e.Mode, e.Mtime)); break;
      case ArchiveEntry::Kind::Link: check(out.addSymlink(e.Path, e.Target, e.Mtime)); break;
      case ArchiveEntry::Kind::File: {
        const auto opened = reader.next();
        if (!opened) {
          broken = Error("the files ran out before the entries");
          break;
        }
        if (opened->Err) {
          if (perFile(*opened->Err)) {
            notes.push_back(e.Path + ": left out: " + opened->Err->Text);
          } else {
            broken = opened->Err;
          }
          break;
        }
        if (!check(out.beginFile(e.Path, e.Size, e.Mode, e.Mtime))) break;
        const remote::Transfer sent =
            reader.copy([&](std::span<const std::byte> data) { return out.writeData(data); });
        if (!sent.Err) break;
        if (out.sinkFailed() || !perFile(*sent.Err)) {
          broken = sent.Err;
          break;
        }
        notes.push_back(e.Path + ": incomplete: " + sent.Err->Text + "; the rest of its " + std::to_string(e.Size) +
                        " bytes are zero bytes");
        check(out.padFile());
        break;
      }
    }
  }
  if (!broken && !notes.empty()) {
    std::string text;
    for (const std::string& note : notes) text += note + "\n";
    if (check(out.beginFile(notesName(walk.Entries), text.size(), 0644, std::time(nullptr)))) {
      check(out.writeData(std::as_bytes(std::span(text))));
    }
  }
  if (!broken) check(out.close());
  logNotes(shown, notes);
  if (!broken) return;
  if (out.sinkFailed()) {
    w.abort();  // the client has gone: nothing more can reach it
    return;
  }
  if (!committed) {
    // Nothing has left yet: the failure can still be the reply.
    writeError(w, 500, "Failed to read remote folder: " + broken->Text);
    return;
  }
  logLine("archive " + shown + ": cut short: " + broken->Text);
  w.abort();
}
