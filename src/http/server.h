#pragma once

#include <string>

#include "base/error.h"
#include "http/response_writer.h"

namespace http {

// Listens on address ("host:port"; an empty host means every interface, IPv6 and IPv4) and
// serves each connection on a thread of its own with handler. Returns only when listening
// fails or accepting fails for good.
Error listenAndServe(const std::string& address, const Handler& handler);

}  // namespace http
