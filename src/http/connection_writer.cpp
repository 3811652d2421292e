#include "http/connection_writer.h"

#include <boost/beast/http/status.hpp>
#include <ctime>
#include <utility>

#include "base/time_text.h"

namespace http {

namespace {

std::string chunkSize(std::size_t n) {
  std::string s;
  do {
    s.insert(s.begin(), "0123456789abcdef"[n & 15]);
    n >>= 4;
  } while (n != 0);
  return s + "\r\n";
}

}  // namespace

ConnectionWriter::ConnectionWriter(ByteSink& sink, std::string_view method, bool http11, bool keepAlive,
                                   std::function<bool()> mayKeepAlive)
    : sink_(sink), method_(method), http11_(http11), keepAlive_(keepAlive), mayKeepAlive_(std::move(mayKeepAlive)) {}

void ConnectionWriter::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  const std::string* length = headers_.find("Content-Length");
  declaredLength_ = length ? parseContentLength(*length) : std::nullopt;
}

Result<void> ConnectionWriter::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  if (broken_ || aborted_) return fail("http: connection closed", ErrorKind::ConnectionLost);
  if (!framing_) {
    // Without a declared length the first write waits: if nothing follows, the reply gets a length.
    if (!declaredLength_ && !streamed_ && !holding_ && statusHasBody(status_)) {
      held_.assign(data);
      holding_ = true;
      return {};
    }
    if (auto r = start(std::nullopt); !r) return r;
  }
  if (!framing_->BodyAllowed) return fail("http: a reply with status " + std::to_string(status_) + " has no body");
  return writeBody(data);
}

void ConnectionWriter::abort() {
  if (status_ == 0) writeHeader(200);
  // A held first write must not become a whole body with a length of its own.
  if (!framing_ && !broken_) (void)start(std::nullopt);
  aborted_ = true;
}

bool ConnectionWriter::finish() {
  if (status_ == 0) writeHeader(200);
  if (!framing_) (void)start(holding_ ? held_.size() : 0);
  if (framing_->Body == BodyFraming::Chunked && framing_->SendBody && !aborted_) (void)send("0\r\n\r\n");
  (void)flush();
  return !broken_ && !aborted_ && framing_->keepsConnection(written_);
}

Result<void> ConnectionWriter::start(std::optional<std::uint64_t> wholeBody) {
  framing_ = decideFraming({.Method = method_,
                            .Http11 = http11_,
                            .KeepAlive = keepAlive_ && (!mayKeepAlive_ || mayKeepAlive_()),
                            .Status = status_,
                            .ContentLength = declaredLength_,
                            .WholeBody = wholeBody,
                            .Streamed = streamed_});
  if (framing_->Body == BodyFraming::Length) {
    headers_.set("Content-Length", std::to_string(framing_->Length));
  } else {
    headers_.remove("Content-Length");
  }
  if (!requestId_.empty()) headers_.set("X-Request-Id", requestId_);
  if (auto r = send(head()); !r) return r;
  if (!holding_) return {};
  holding_ = false;
  return writeBody(held_);
}

Result<void> ConnectionWriter::writeBody(std::string_view data) {
  const Framing& f = *framing_;
  if (f.Body == BodyFraming::Length && data.size() > f.Length - written_) {
    return fail("http: wrote more than the declared Content-Length");
  }
  written_ += data.size();
  if (f.SendBody && !data.empty()) {
    queuedBody_ += data.size();
    auto r = f.Body == BodyFraming::Chunked ? send(chunkSize(data.size()), data, "\r\n") : send(data);
    if (!r) return r;
  }
  // A complete body goes out at once, before the handler goes on to close what it opened.
  return f.Body == BodyFraming::Length && written_ == f.Length ? flush() : Result<void>();
}

std::string ConnectionWriter::head() const {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status_));
  std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + std::string(reason) + "\r\n";
  for (const auto& [name, value] : headers_.all()) {
    out += name;
    out += ": ";
    out += sanitizeHeaderValue(value);
    out += "\r\n";
  }
  if (!headers_.find("Date")) out += "Date: " + httpDate(std::time(nullptr)) + "\r\n";
  if (framing_->Body == BodyFraming::Chunked) out += "Transfer-Encoding: chunked\r\n";
  if (!framing_->KeepAlive) {
    out += "Connection: close\r\n";
  } else if (!http11_) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return out;
}

Result<void> ConnectionWriter::send(std::string_view a, std::string_view b, std::string_view c) {
  if (broken_) return fail("http: connection closed", ErrorKind::ConnectionLost);
  if (out_.size() + a.size() + b.size() + c.size() < kFlushBytes) {
    out_.append(a).append(b).append(c);
    return {};
  }
  // Enough for a write: the queue and the new bytes go out together, the new ones uncopied.
  return flush(a, b, c);
}

Result<void> ConnectionWriter::flush(std::string_view a, std::string_view b, std::string_view c) {
  if (broken_) return fail("http: connection closed", ErrorKind::ConnectionLost);
  const std::string_view pieces[] = {out_, a, b, c};
  if (out_.empty() && a.empty() && b.empty() && c.empty()) return {};
  auto r = sink_.write(pieces);
  out_.clear();
  if (r) bodySent_ += queuedBody_;
  queuedBody_ = 0;
  if (!r) broken_ = true;
  return r;
}

}  // namespace http
