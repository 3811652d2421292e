#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/config.h"

// The start-up banner: what serves, which server it relays, the endpoints.
void logBanner(const Config& c);

// One line each, after the banner: settings that took their default, .env lines set aside,
// settings that were ignored (startWarnings), and what will make every request fail.
void logWarnings(const Config& c, const std::vector<std::string>& startWarnings);

// A warning whose text starts with a setting's name (followed by a blank or ':'): that name is its
// field "setting".
void logSettingWarning(std::string_view text);

// A line of what reads the file of a setting (KEYS_FILE, ...) again as it changes: a warning
// about that setting when it starts with "Warning: ", else an info line.
void logFileReaderLine(std::string_view setting, std::string_view line);
