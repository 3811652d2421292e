#pragma once

#include <cstddef>
#include <string_view>

// What may name an entry of a folder's archive. An entry's path is its folders' names and its own
// joined by '/', relative to the archived folder; each name must be one element that no
// extractor reads as a way out of the folder it unpacks into.

// The longest entry name a zip holds: its header stores the length in 16 bits, and a longer
// name makes the whole archive unreadable.
inline constexpr std::size_t kZipMaxPathBytes = 65535;

// Why name cannot be one element of an entry's path; empty when it can. Refused: empty text,
// "." and "..", a '/', a NUL (it would cut the name short), and a '\' (extractors that take it
// for a separator, as on Windows, would read "..\x" as a way out).
std::string_view archiveNameProblem(std::string_view name);
