#pragma once

#include <span>
#include <string>

#include "base/embedded_files.h"

// The API document's source, src/api/openapi.json, as it was at build time (generated).
std::span<const EmbeddedFile> embeddedApiDocument();

// The API document as served: the source with this build's version in info.version.
std::string apiDocument();
