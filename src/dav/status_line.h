#pragma once

#include <string>

namespace dav {

// The text of a multistatus <D:status> element: "HTTP/1.1 424 Failed Dependency".
std::string statusLine(int status);

}  // namespace dav
