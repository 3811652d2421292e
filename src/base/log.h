#pragma once

#include <string_view>

// Writes one log line to standard error: local "YYYY/MM/DD HH:MM:SS", a blank, the text and a
// line feed, in a single write so that lines from different threads never interleave.
void logLine(std::string_view text);
