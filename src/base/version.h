#pragma once

#include <string_view>

// What the service is, for --version, the status reply and the connection test. The number
// comes from the build (the CMake project's version).
inline constexpr std::string_view kProductName = "Quenlar Vantorel Service";
inline constexpr std::string_view kVersion = VANTOREL_VERSION;
