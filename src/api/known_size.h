#pragma once

#include <cstdint>
#include <optional>

#include "remote/operations.h"

// The file's size as the server reported it, when that is a size a file can have: none when the
// server gave no size, or one from 2^63 on (no real file's, and it fits no header).
std::optional<std::int64_t> knownSize(const remote::Entry& e);
