#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "http/request.h"

namespace http {

// The client's address as people write it: an IPv4 client of the dual-stack listener without
// its "::ffff:" form; "-" when the socket has no peer.
std::string clientAddress(const boost::asio::ip::tcp::socket& socket);

// The query with the values of the given keys written as ***.
std::string maskedQuery(std::string_view query, const std::vector<std::string>& keys);

// The access log's record of one request. Its text line: client, method, target (masked), status,
// body bytes and the time since start; for a status of 400 or more, the failure's text quoted;
// then, when the request ran as a named key, "key=NAME" last. Its fields: client, method, path
// (raw, as sent), query (masked; when there is one), status, bytes, duration_ms, error (the
// failure's text, for a status of 400 or more) and key (when it ran as a named key). A status of
// 500 or more is an error, any other info.
LogRecord accessRecord(const std::string& client, const Request& r, int status, std::uint64_t bytes,
                       std::chrono::steady_clock::time_point start, const std::vector<std::string>& maskedKeys,
                       std::string_view failure = {}, std::string_view principal = {});

}  // namespace http
