#pragma once

#include <string>

#include "api/services.h"

// A download's reply for the file at remotePath (as a request names it, within who's folder):
// the bytes or the one range asked for, with validators and 304, and the failures on the way
// (400 for a folder, 404, 416, 500). The download route's and WebDAV's GET and HEAD. With
// inlineWanted, a file of a type browsers show safely is sent to be shown (see presentation).
void sendFile(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r,
              const std::string& remotePath, bool inlineWanted = false);
