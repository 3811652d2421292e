#pragma once

#include <string_view>

#include "base/json.h"
#include "http/response_writer.h"

// Writes a JSON reply: "Content-Type: application/json", the status, then the whole document
// and a line feed in one write. A client that has gone away is not an error here.
void writeJSON(http::ResponseWriter& w, int status, const json::Object& data);

// Writes the failure envelope {"message":…,"success":false} with the given status.
void writeError(http::ResponseWriter& w, int status, std::string_view message);
