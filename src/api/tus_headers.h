#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

// What resumable uploads (tus 1.0) say in their header fields.
namespace tus {

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kExtensions = "creation,creation-with-upload,termination,expiration";
// The one body type of a PATCH, and of a POST that carries the upload's first bytes.
inline constexpr std::string_view kChunkType = "application/offset+octet-stream";

// Upload-Length and Upload-Offset: digits only, no sign or blank, at most 2^63 - 1.
std::optional<std::uint64_t> parseSize(std::string_view text);

// Upload-Metadata: "key value" pairs separated by commas, the value base64 (or absent: empty),
// blanks around a pair ignored. Fails on a key with no name, twice, or a value that is no base64.
Result<std::vector<std::pair<std::string, std::string>>> parseMetadata(std::string_view text);

// The media type of a Content-Type, without its parameters and blanks, in lower case.
std::string mediaType(std::string_view contentType);

}  // namespace tus
