#pragma once

#include <cstdio>
#include <span>
#include <string_view>

// `vantorel key new NAME [--folder F] [--rights r,...] [--expires DATE]`: a new random key (256
// bits from the OS, base64url without padding) on the first line of out, and the keys file's
// entry for it on the second. `vantorel key hash`: the "sha256:" hash of the key read from in (one
// line). Returns the exit status; errors go to err with status 2.
int keyCommand(std::span<const std::string_view> args, std::FILE* in, std::FILE* out, std::FILE* err);
