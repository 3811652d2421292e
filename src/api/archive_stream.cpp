#include "api/archive_stream.h"

#include <ctime>

namespace {

// A file that changed between its check and its open is left out like one the server refused.
bool perFile(const Error& e) {
  return e.Kind == ErrorKind::Status || e.Kind == ErrorKind::Eof || e.Kind == ErrorKind::Changed;
}

// A name for the notes entry that no top-level entry of the folder has.
std::string notesName(const std::vector<ArchiveEntry>& entries) {
  std::string name = "ARCHIVE-ERRORS.txt";
  for (int n = 1;; ++n) {
    bool taken = false;
    for (const ArchiveEntry& e : entries) {
      if (e.Parent == ArchiveEntry::kTopLevel && e.Name == name) {
        taken = true;
        break;
      }
    }
    if (!taken) return name;
    name = "ARCHIVE-ERRORS-" + std::to_string(n) + ".txt";
  }
}

// One file: opened and its first bytes read before its header is written.
std::optional<Error> streamFile(ArchiveWriter& out, remote::FileReader& files, const ArchiveEntry& e,
                                const std::string& path, std::vector<std::string>& notes) {
  const auto opened = files.next();
  if (!opened) return Error("the files ran out before the entries");
  if (opened->Err) {
    if (!perFile(*opened->Err)) return opened->Err;
    notes.push_back(path + ": left out: " + opened->Err->Text);
    return std::nullopt;
  }
  if (auto begun = out.beginFile(path, e.Size, e.Mode, e.Mtime); !begun) return begun.error();
  const remote::Transfer sent = files.copy([&](std::span<const std::byte> data) { return out.writeData(data); });
  if (!sent.Err) return std::nullopt;
  if (out.sinkFailed() || !perFile(*sent.Err)) return sent.Err;
  notes.push_back(path + ": incomplete: " + sent.Err->Text + "; the rest of its " + std::to_string(e.Size) +
                  " bytes are zero bytes");
  if (auto padded = out.padFile(); !padded) return padded.error();
  return std::nullopt;
}

// One file read apart: its header goes out with its first bytes.
std::optional<Error> streamSeparate(ArchiveWriter& out, const SeparateFiles& separate, std::size_t index,
                                    const ArchiveEntry& e, const std::string& path, std::vector<std::string>& notes) {
  bool begun = false;
  const sftp::Output output = [&](std::span<const std::byte> data) -> Result<void> {
    if (!begun) {
      if (auto started = out.beginFile(path, e.Size, e.Mode, e.Mtime); !started) return fail(started.error());
      begun = true;
    }
    return out.writeData(data);
  };
  const remote::Transfer sent = separate.Read(index, output);
  if (!sent.Err) return std::nullopt;
  if (out.sinkFailed() || !perFile(*sent.Err)) return sent.Err;
  if (!begun) {
    notes.push_back(path + ": left out: " + sent.Err->Text);
    return std::nullopt;
  }
  notes.push_back(path + ": incomplete: " + sent.Err->Text + "; the rest of its " + std::to_string(e.Size) +
                  " bytes are zero bytes");
  if (auto padded = out.padFile(); !padded) return padded.error();
  return std::nullopt;
}

std::optional<Error> errorOf(Result<void> step) {
  return step ? std::nullopt : std::optional<Error>(std::move(step.error()));
}

}  // namespace

std::optional<Error> streamArchive(ArchiveWriter& out, remote::FileReader& files, ArchivePlan& plan,
                                   const SeparateFiles& separate) {
  for (std::size_t i = 0; i < plan.Entries.size(); ++i) {
    const ArchiveEntry& e = plan.Entries[i];
    const std::string path = plan.path(i);
    std::optional<Error> broken;
    switch (e.What) {
      case ArchiveEntry::Kind::Folder: broken = errorOf(out.addDirectory(path, e.Mode, e.Mtime)); break;
      case ArchiveEntry::Kind::Link: broken = errorOf(out.addSymlink(path, e.Target, e.Mtime)); break;
      case ArchiveEntry::Kind::File:
        broken = separate.Takes && separate.Takes(i) ? streamSeparate(out, separate, i, e, path, plan.Notes)
                                                     : streamFile(out, files, e, path, plan.Notes);
        break;
    }
    if (broken) return broken;
  }
  if (!plan.Notes.empty()) {
    std::string text;
    for (const std::string& note : plan.Notes) text += note + "\n";
    if (auto begun = out.beginFile(notesName(plan.Entries), text.size(), 0644, std::time(nullptr)); !begun) {
      return begun.error();
    }
    if (auto written = out.writeData(std::as_bytes(std::span(text))); !written) return written.error();
  }
  return errorOf(out.close());
}
