#pragma once

#include <string>
#include <string_view>

// The "Content-Disposition" of a download named filename: attachment; filename="…" with '"' and
// '\' escaped; a name that is valid UTF-8 beyond ASCII also gets filename*=UTF-8''… percent-encoded,
// which browsers prefer and which keeps the name whole where the quoted form cannot.
std::string contentDisposition(std::string_view filename);
