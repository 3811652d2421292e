#pragma once

#include <string>
#include <vector>

#include "frame/config.h"

// The start-up banner: what serves, which server it relays, the endpoints.
void logBanner(const Config& c);

// One line each, after the banner: settings that took their default, .env lines set aside,
// settings that were ignored (startWarnings), and what will make every request fail.
void logWarnings(const Config& c, const std::vector<std::string>& startWarnings);
