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

LogRecord accessRecord(const std::string& client, const Request& r, int status, std::uint64_t bytes,
                       std::chrono::steady_clock::time_point start, const std::vector<std::string>& maskedKeys,
                       std::string_view failure, std::string_view principal) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  const std::string query = maskedQuery(r.RawQuery, maskedKeys);
  const bool failed = status >= 400 && !failure.empty();
  std::string target = r.RawPath;
  if (!r.RawQuery.empty()) target += "?" + query;
  std::string line = client + " " + r.Method + " " + target + " " + std::to_string(status) + " " +
                     std::to_string(bytes) + " " + std::to_string(ms.count()) + "ms";
  // Quoted, so that a reason with line feeds or odd bytes stays on its line and reads unambiguously.
  if (failed) line += " " + quoted(failure);
  if (!principal.empty()) line += " key=" + std::string(principal);

  LogRecord record{.Level = status >= 500 ? LogLevel::Error : LogLevel::Info, .Message = "request",
                   .Text = std::move(line)};
  record.Fields = {{"client", client}, {"method", r.Method}, {"path", r.RawPath}};
  if (!r.RawQuery.empty()) record.Fields.push_back({"query", query});
  record.Fields.push_back({"status", status});
  record.Fields.push_back({"bytes", static_cast<std::int64_t>(bytes)});
  record.Fields.push_back({"duration_ms", static_cast<std::int64_t>(ms.count())});
  if (failed) record.Fields.push_back({"error", failure});
  if (!principal.empty()) record.Fields.push_back({"key", principal});
  return record;
}

}  // namespace http
