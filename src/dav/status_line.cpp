#include "dav/status_line.h"

#include <ostream>

#include <boost/beast/http/status.hpp>

namespace dav {

std::string statusLine(int status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason);
}

}  // namespace dav
