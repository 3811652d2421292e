#pragma once

#include <string>
#include <string_view>

enum class DispositionType { Attachment, Inline };

// The "Content-Disposition" of a download named filename: attachment; filename="…", or inline;
// filename="…" for a file the browser is to show. A name that the quoted form cannot carry
// exactly for every client (beyond ASCII, or with '"', '\' or control bytes) and that is valid
// UTF-8 also gets filename*=UTF-8''… percent-encoded, which keeps it whole, and its quoted form
// has '"', '\' and control bytes replaced by '_'. A name that is not UTF-8 keeps its bytes, '"'
// and '\' escaped.
std::string contentDisposition(std::string_view filename, DispositionType type = DispositionType::Attachment);
