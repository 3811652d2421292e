#pragma once

#include <optional>
#include <string_view>

// --help (usage on stdout, 0), --version (0), key new / key hash (app/key_command), anything
// else: the usage on stderr, 2. None when there are no arguments: serve.
std::optional<int> commandLine(int argc, char** argv, std::string_view usage);
