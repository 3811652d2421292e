#pragma once

#include <string>
#include <string_view>

// The "Content-Disposition" of a download named filename: attachment; filename="…". A name that
// the quoted form cannot carry exactly for every client (beyond ASCII, or with '"', '\' or
// control bytes) and that is valid UTF-8 also gets filename*=UTF-8''… percent-encoded, which
// keeps it whole, and its quoted form has '"', '\' and control bytes replaced by '_'. A name
// that is not UTF-8 keeps its bytes, '"' and '\' escaped.
std::string contentDisposition(std::string_view filename);
