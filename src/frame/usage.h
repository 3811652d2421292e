#pragma once

#include <string>
#include <string_view>

// The text of --help: how the service is started, its settings in short (from the settings
// table), the routes text given (lines that end in a line feed), where to read more.
std::string usageText(std::string_view routes);
