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

// A line of the keys file's reader: a warning about KEYS_FILE when it starts with "Warning: ".
void logKeysFileLine(std::string_view line);
