#pragma once

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "http/byte_sink.h"
#include "http/connection_table.h"
#include "http/request_body.h"
#include "http/request_reader.h"

namespace http {

// The most body bytes left unread after a reply that the server reads and drops to keep the
// connection; past it (or for a chunked body, whose length nobody knows) the connection closes.
inline constexpr std::uint64_t kDropLimit = 64 * 1024;

// A client's socket as the request reader reads it. With a stall limit set, each read fails
// (asio's timed_out) when no byte comes for that long: the connection's entry shuts the socket's
// reading side. Does not take ownership; the socket and the entry must outlive it.
class StallLimitedSocket {
 public:
  StallLimitedSocket(boost::asio::ip::tcp::socket& socket, ConnectionTable::Entry& entry)
      : socket_(socket), entry_(entry) {}

  // Zero: no limit (the header's own deadline is armed outside).
  void limitStalls(std::chrono::seconds limit) { limit_ = limit; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    const bool limited = limit_.count() > 0;
    if (limited) entry_.arm(ConnectionTable::Clock::now() + limit_, SHUT_RD);
    const std::size_t n = socket_.read_some(buffers, ec);
    if (limited) {
      entry_.disarm();
      if (ec && entry_.expired()) ec = boost::asio::error::timed_out;
    }
    return n;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  boost::asio::ip::tcp::socket& socket_;
  ConnectionTable::Entry& entry_;
  std::chrono::seconds limit_{0};
};

// The error a handler sees for a body read that failed with ec.
Error bodyReadError(const boost::system::error_code& ec);

// The body of the request whose head reader has read, as its handler reads it. The first read
// sends "100 Continue" to a client that waits for it, unless a reply has begun; nothing is read
// before the handler asks. A failure sticks: every later read fails the same way.
template <class Stream>
class BodyReader final : public RequestBody {
 public:
  // What becomes of the body's unread rest once the reply is out.
  enum class Rest {
    None,   // nothing is left
    Drop,   // a little is left, which the server reads and drops, keeping the connection
    Close,  // the connection closes after the reply (lingering, so that the client reads it)
  };

  // continueTo takes the "100 Continue"; replyStarted tells whether the reply's status is
  // committed (none: never). Takes ownership of neither reader nor sink; both must outlive it.
  BodyReader(RequestReader<Stream>& reader, ByteSink& continueTo, std::function<bool()> replyStarted = {})
      : reader_(reader), sink_(continueTo), replyStarted_(std::move(replyStarted)) {}

  [[nodiscard]] std::optional<std::uint64_t> declaredLength() const override { return reader_.declaredLength(); }
  [[nodiscard]] bool expectsContinue() const override { return reader_.expectsContinue(); }
  [[nodiscard]] std::uint64_t received() const override { return received_; }

  Result<std::size_t> read(std::span<std::byte> out) override {
    if (failed_) return fail(*failed_);
    if (out.empty() || !reader_.bodyPending()) return 0;
    if (!continueSent_ && reader_.expectsContinue() && reader_.http11() && !(replyStarted_ && replyStarted_())) {
      continueSent_ = true;
      if (auto sent = sink_.write(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")); !sent) {
        failed_ = sent.error();
        return fail(*failed_);
      }
    }
    boost::system::error_code ec;
    const std::size_t n = reader_.readBody(out, ec);
    if (ec) {
      failed_ = bodyReadError(ec);
      return fail(*failed_);
    }
    received_ += n;
    return n;
  }

  [[nodiscard]] Rest rest() const {
    if (!reader_.bodyPending()) return Rest::None;
    // After a failure nobody knows where the body ends; a client that waits for 100 sends none.
    if (failed_ || (reader_.expectsContinue() && !continueSent_)) return Rest::Close;
    const auto left = reader_.lengthLeft();
    return left && *left <= kDropLimit ? Rest::Drop : Rest::Close;
  }

  // Reads the rest and drops it; false when that fails (the connection then closes).
  bool dropRest() {
    std::array<std::byte, 16384> scratch;
    while (reader_.bodyPending()) {
      if (!read(scratch)) return false;
    }
    return true;
  }

 private:
  RequestReader<Stream>& reader_;
  ByteSink& sink_;
  std::function<bool()> replyStarted_;
  std::uint64_t received_ = 0;
  bool continueSent_ = false;
  std::optional<Error> failed_;
};

}  // namespace http
