#pragma once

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
std::optional<Error> streamArchive(ArchiveWriter& out, remote::FileReader& files, ArchivePlan& plan);
