#include "http/connection_writer.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <ctime>

#include "base/time_text.h"

namespace http {
namespace asio = boost::asio;

namespace {

std::int64_t parseLength(const std::string* text) {
  if (text == nullptr || text->empty()) return -1;
  std::int64_t v = -1;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size() || v < 0) return -1;
  return v;
}

char hexDigit(unsigned v) { return "0123456789abcdef"[v & 15]; }

std::string chunkSize(std::size_t n) {
  std::string s;
  do {
    s.insert(s.begin(), hexDigit(static_cast<unsigned>(n)));
    n >>= 4;
  } while (n != 0);
  return s + "\r\n";
}

}  // namespace

ConnectionWriter::ConnectionWriter(asio::ip::tcp::socket& socket, bool headRequest, bool keepAlive, bool http11)
    : socket_(socket), headRequest_(headRequest), keepAlive_(keepAlive), http11_(http11) {}

void ConnectionWriter::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  declaredLength_ = parseLength(headers_.find("Content-Length"));
  if (declaredLength_ < 0) {
    headers_.remove("Content-Length");
  } else {
    framing_ = Framing::Length;
  }
}

std::string ConnectionWriter::head() {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status_));
  std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : headers_.all()) {
    out += name;
    out += ": ";
    out += sanitizeHeaderValue(value);
    out += "\r\n";
  }
  if (!headers_.find("Date")) out += "Date: " + httpDate(std::time(nullptr)) + "\r\n";
  if (framing_ == Framing::Chunked) out += "Transfer-Encoding: chunked\r\n";
  if (framing_ == Framing::UntilClose) keepAlive_ = false;
  if (!keepAlive_) {
    out += "Connection: close\r\n";
  } else if (!http11_) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  headSent_ = true;
  return out;
}

Result<void> ConnectionWriter::send(std::string_view a, std::string_view b, std::string_view c) {
  if (broken_) return fail("http: connection closed", ErrorKind::ConnectionLost);
  out_.append(a).append(b).append(c);
  return out_.size() >= kFlushBytes ? flush() : Result<void>();
}

Result<void> ConnectionWriter::flush() {
  if (broken_) return fail("http: connection closed", ErrorKind::ConnectionLost);
  if (out_.empty()) return {};
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(out_), ec);
  out_.clear();
  if (ec) {
    broken_ = true;
    return fail("http: " + ec.message(), ErrorKind::ConnectionLost);
  }
  return {};
}

Result<void> ConnectionWriter::startStreaming() {
  framing_ = http11_ ? Framing::Chunked : Framing::UntilClose;
  std::string h = head();
  holding_ = false;
  if (headRequest_ || held_.empty()) return send(h);
  if (framing_ == Framing::Chunked) return send(h, chunkSize(held_.size()), held_ + "\r\n");
  return send(h, held_);
}

Result<void> ConnectionWriter::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  if (broken_) return fail("http: connection closed", ErrorKind::ConnectionLost);

  if (framing_ == Framing::Length) {
    if (written_ + static_cast<std::int64_t>(data.size()) > declaredLength_) {
      return fail("http: wrote more than the declared Content-Length");
    }
    written_ += static_cast<std::int64_t>(data.size());
    const std::string_view body = headRequest_ ? std::string_view() : data;
    if (auto r = headSent_ ? send(body) : send(head(), body); !r) return r;
    // A complete body goes out at once, before the handler goes on to close what it opened.
    return written_ == declaredLength_ ? flush() : Result<void>();
  }

  written_ += static_cast<std::int64_t>(data.size());
  if (framing_ == Framing::Undecided) {
    if (!holding_) {
      held_.assign(data);
      holding_ = true;
      return {};
    }
    if (auto r = startStreaming(); !r) return r;
  }
  if (headRequest_ || data.empty()) return {};
  if (framing_ == Framing::Chunked) return send(chunkSize(data.size()), data, "\r\n");
  return send(data);
}

bool ConnectionWriter::finish() {
  if (status_ == 0) writeHeader(200);
  if (!broken_ && !headSent_) {
    if (framing_ == Framing::Undecided) {
      framing_ = Framing::Length;
      declaredLength_ = static_cast<std::int64_t>(held_.size());
      headers_.set("Content-Length", std::to_string(held_.size()));
    }
    (void)send(head(), headRequest_ ? std::string_view() : std::string_view(held_));
  } else if (!broken_ && framing_ == Framing::Chunked) {
    (void)send("0\r\n\r\n");
  }
  (void)flush();
  const bool complete = framing_ != Framing::Length || headRequest_ || written_ == declaredLength_;
  return keepAlive_ && !broken_ && complete;
}

}  // namespace http
