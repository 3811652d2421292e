#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/url.h"

namespace http {

// The most bytes a request's header block may have, request line included. A connection's
// read buffer is capped at it too, so no client makes the server hold more.
constexpr std::size_t kHeaderLimit = 64 * 1024;

// The most bytes of a body one read from the client takes.
constexpr std::size_t kBodyReadBytes = 64 * 1024;

// Why a connection gets no request: the status to answer before closing, or 0 when there is
// nothing to answer (the client went, or reading failed or was cut by a time limit).
struct ReadFailure {
  int Status = 0;
};

// Whether a list of transfer codings (the values of every Transfer-Encoding field, each
// followed by a comma) ends in exactly "chunked", any case, between blanks.
bool endsInChunked(std::string_view codings);

// The path of a request target in origin form ("/a?b") or absolute form ("http://h/a?b").
std::string_view targetPath(std::string_view target);

// Reads one request from a synchronous stream (a socket, or bytes in memory) through buffer,
// which keeps what follows the request for the next one.
template <class Stream>
class RequestReader {
 public:
  RequestReader(Stream& stream, boost::beast::flat_buffer& buffer) : stream_(stream), buffer_(buffer) {
    parser_.header_limit(kHeaderLimit);
    parser_.body_limit(boost::none);
  }

  // Reads the head and fills r; refuses framing it cannot follow, so that no byte of a body is
  // ever taken for a request of its own.
  std::expected<void, ReadFailure> readHead(Request& r);

  // The body, or part of it, has not been read yet.
  [[nodiscard]] bool bodyPending() const { return !parser_.is_done(); }
  [[nodiscard]] bool keepAlive() const { return parser_.get().keep_alive(); }
  [[nodiscard]] bool http11() const { return parser_.get().version() >= 11; }
  [[nodiscard]] bool expectsContinue() const {
    return boost::beast::iequals(parser_.get()[boost::beast::http::field::expect], "100-continue");
  }

  // The length the head declares: none for a chunked body, 0 for none at all.
  [[nodiscard]] std::optional<std::uint64_t> declaredLength() const {
    return parser_.chunked() ? std::nullopt : std::optional<std::uint64_t>(length_);
  }
  // Body bytes still to come by the declared length; none for a chunked body.
  [[nodiscard]] std::optional<std::uint64_t> lengthLeft() const {
    return parser_.chunked() ? std::nullopt : std::optional<std::uint64_t>(length_ - bodyRead_);
  }

  // Reads up to out.size() bytes of the body into out, at least one unless the body has ended
  // (then 0). ec: the stream's error, or Beast's for a body that ends short (partial_message) or
  // whose chunking is broken.
  std::size_t readBody(std::span<std::byte> out, boost::system::error_code& ec);

  // Reads the rest of the body and drops it.
  std::expected<void, ReadFailure> dropBody();

 private:
  static ReadFailure failure(const boost::system::error_code& ec) {
    namespace bh = boost::beast::http;
    if (ec == bh::error::header_limit || ec == bh::error::buffer_overflow) return {431};
    if (ec == bh::error::end_of_stream) return {0};
    return {ec.category() == bh::make_error_code(bh::error::bad_target).category() ? 400 : 0};
  }

  Stream& stream_;
  boost::beast::flat_buffer& buffer_;
  boost::beast::http::request_parser<boost::beast::http::buffer_body> parser_;
  std::uint64_t length_ = 0;    // the Content-Length, 0 without one
  std::uint64_t bodyRead_ = 0;  // body bytes readBody has handed out
};

template <class Stream>
std::expected<void, ReadFailure> RequestReader<Stream>::readHead(Request& r) {
  namespace bh = boost::beast::http;
  boost::system::error_code ec;
  std::size_t headerBytes = 0;
  try {
    headerBytes = bh::read_header(stream_, buffer_, parser_, ec);
  } catch (const std::length_error&) {
    return std::unexpected(ReadFailure{431});  // a field longer than the parser can store
  }
  if (ec) return std::unexpected(failure(ec));
  // Beast lets a block that ends right at its limit through.
  if (headerBytes >= kHeaderLimit) return std::unexpected(ReadFailure{431});

  const auto& msg = parser_.get();
  // Beast takes a Transfer-Encoding that does not end in chunked as no body at all, its bytes
  // then read as the next request, and reads a last coding like "chunked\xe1" as chunked.
  if (msg.count(bh::field::transfer_encoding) > 0) {
    std::string codings;
    for (const auto& field : msg) {
      if (field.name() == bh::field::transfer_encoding) codings.append(field.value()).append(",");
    }
    if (!parser_.chunked() || !endsInChunked(codings)) return std::unexpected(ReadFailure{501});
  }
  // Beast has checked it: one length, all digits, within 64 bits.
  if (const auto length = msg[bh::field::content_length]; !length.empty()) {
    std::from_chars(length.data(), length.data() + length.size(), length_);
  }
  const std::size_t hosts = msg.count(bh::field::host);
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) return std::unexpected(ReadFailure{400});

  const std::string_view target = targetPath(msg.target());
  const auto q = target.find('?');
  auto path = unescape(target.substr(0, q), false);
  if (!path) return std::unexpected(ReadFailure{400});
  r.Method = std::string(msg.method_string());
  r.Path = std::move(*path);
  r.RawPath = std::string(target.substr(0, q));
  r.RawQuery = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  r.Fields.clear();
  for (const auto& field : msg) r.Fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return {};
}

template <class Stream>
std::size_t RequestReader<Stream>::readBody(std::span<std::byte> out, boost::system::error_code& ec) {
  namespace bh = boost::beast::http;
  ec = {};
  std::size_t n = 0;
  // Beast reads no more than the buffer's spare room, 512 bytes when it has none: room for
  // large reads, so that a body takes a system call per 64 KiB rather than per 512 bytes.
  if (buffer_.capacity() < kBodyReadBytes) buffer_.reserve(std::min(kBodyReadBytes, buffer_.max_size()));
  // A read may bring only a chunk's size line: read on until a byte of the body comes.
  while (n == 0 && !out.empty() && !parser_.is_done()) {
    auto& body = parser_.get().body();
    body.data = out.data();
    body.size = out.size();
    bh::read_some(stream_, buffer_, parser_, ec);
    n = out.size() - body.size;
    bodyRead_ += n;
    if (ec == bh::error::need_buffer) ec = {};
    if (ec) break;
  }
  return n;
}

template <class Stream>
std::expected<void, ReadFailure> RequestReader<Stream>::dropBody() {
  namespace bh = boost::beast::http;
  char scratch[16384];
  while (!parser_.is_done()) {
    parser_.get().body().data = scratch;
    parser_.get().body().size = sizeof scratch;
    boost::system::error_code ec;
    bh::read(stream_, buffer_, parser_, ec);
    if (ec == bh::error::need_buffer) ec = {};
    if (ec) return std::unexpected(failure(ec));
  }
  return {};
}

}  // namespace http
