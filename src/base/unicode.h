#pragma once

#include <string>
#include <string_view>

// Maps every character to its simple Unicode lower case. Bytes that are not valid UTF-8 are
// kept as they are.
std::string lowerCase(std::string_view text);
