#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/archive_plan.h"
#include "api/archive_writer.h"
#include "base/error.h"
#include "remote/file_reader.h"

// Writes the plan's entries into out, the files' bytes from files (which reads the plan's files
// in order), then a last entry that lists the notes when there are any, then the archive's end.
// A file that cannot be opened or read at its first bytes, or that changed between its check and
// its open (a confined session's files are checked, see sftp::FileSequence), is left out; one
// that fails after its header is padded with zero bytes to its listed size, so that the archive
// stays whole; both are added to the plan's notes. Returns why the archive cannot go on when it cannot: the sink
// refused (out.sinkFailed()), the session failed, or libarchive did.
// Files read apart from the sequence (large ones, over several sessions): Takes names them by
// their index among the plan's entries, and Read reads one into output, whose first call comes
// only once the file is open and its first bytes are in. Such a file is left out or padded on
// the same failures as the others.
struct SeparateFiles {
  std::function<bool(std::size_t entry)> Takes;
  std::function<remote::Transfer(std::size_t entry, const sftp::Output& output)> Read;
};

std::optional<Error> streamArchive(ArchiveWriter& out, remote::FileReader& files, ArchivePlan& plan,
                                   const SeparateFiles& separate = {});
