#pragma once

#include <string>
#include <vector>

// The environment as the settings read it: a `.env` file fills in what the process's own
// environment leaves unset or empty.

// Sets each NAME=value line of the file whose variable is unset or empty. Blanks around the name
// and the value and any quotes at the value's ends are dropped; lines that start with '#' are
// comments; "# ..." after a value is part of it. A missing or unreadable file sets nothing.
// Returns the lines set aside, and why, one text each (the first 100 of them).
std::vector<std::string> loadEnvSimple(const std::string& filename);

// The variable's value, or defVal when it is unset or empty.
std::string getEnv(const std::string& key, const std::string& defVal);
