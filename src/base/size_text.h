#pragma once

#include <cstdint>
#include <string>

// A byte count for people: "%d B" below 1024, else two decimals and a binary unit ("1.50 KB").
std::string formatBytes(std::int64_t bytes);
