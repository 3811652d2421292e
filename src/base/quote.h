#pragma once

#include <string>
#include <string_view>
#include <vector>

// The quoted form used in error texts: printable characters unchanged, everything else as a
// backslash escape, so that any byte string reads unambiguously on one line.
std::string quoted(std::string_view text);
// "[" + the quoted items separated by one blank + "]".
std::string quotedList(const std::vector<std::string>& items);
