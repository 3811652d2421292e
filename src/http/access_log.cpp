#include "http/access_log.h"

#include <algorithm>

#include "base/quote.h"
#include "http/url.h"

namespace http {

namespace asio = boost::asio;

std::string clientAddress(const asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return "-";
  const auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

std::string maskedQuery(std::string_view query, const std::vector<std::string>& keys) {
  std::string out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    const auto key = unescape(pair.substr(0, eq), true);
    if (!out.empty()) out += '&';
    if (eq != std::string_view::npos && key && std::find(keys.begin(), keys.end(), *key) != keys.end()) {
      out.append(pair.substr(0, eq)).append("=***");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string accessLine(const std::string& client, const Request& r, int status, std::uint64_t bytes,
                       std::chrono::steady_clock::time_point start, const std::vector<std::string>& maskedKeys,
                       std::string_view failure, std::string_view principal) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::string target = r.RawPath;
  if (!r.RawQuery.empty()) target += "?" + maskedQuery(r.RawQuery, maskedKeys);
  std::string line = client + " " + r.Method + " " + target + " " + std::to_string(status) + " " +
                     std::to_string(bytes) + " " + std::to_string(ms.count()) + "ms";
  // Quoted, so that a reason with line feeds or odd bytes stays on its line and reads unambiguously.
  if (status >= 400 && !failure.empty()) line += " " + quoted(failure);
  if (!principal.empty()) line += " key=" + std::string(principal);
  return line;
}

}  // namespace http
