#include "http/tls_stream.h"

#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

namespace http {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace {

// Bytes of a reply encrypted before they go to the socket in one system call: large enough that
// a download costs few calls, small enough that a connection holds little.
constexpr std::size_t kSendBatch = 256 * 1024;

// What TlsStream::awaitData reads at most: one record.
constexpr std::size_t kAwaitRead = 16 * 1024;

// A write of this much starts the sending thread: a reply that large is worth overlapping.
constexpr std::size_t kHandOverBytes = 32 * 1024;

// The most bytes the connection's thread gathers while the sending thread is busy.
constexpr std::size_t kBatchBytes = 256 * 1024;

}  // namespace

Result<void> TlsTransport::flush(ByteSink& sink) {
  if (out_.empty()) return {};
  auto sent = sink.write(std::string_view(out_));
  out_.clear();
  return sent;
}

void TlsTransport::flushNow() {
  if (!out_.empty()) (void)::send(socket_.native_handle(), out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  out_.clear();
}

TlsStream::TlsStream(asio::ip::tcp::socket& socket, ConnectionTable::Entry& entry, std::chrono::seconds sendLimit,
                     std::shared_ptr<ssl::context> context)
    : socket_(socket),
      context_(std::move(context)),
      transport_(socket, entry),
      tls_(transport_, *context_),
      timed_(socket, &entry, sendLimit),
      sink_(*this) {}

TlsStream::~TlsStream() {
  if (!sender_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  sender_.join();
}

Result<void> TlsStream::handshake() {
  boost::system::error_code ec;
  tls_.handshake(ssl::stream_base::server, ec);
  // The last flight (and on failure the alert that says why) is still gathered here.
  SocketSink direct(socket_);
  const auto sent = transport_.flush(direct);
  if (ec) return fail("tls handshake: " + ec.message(), ErrorKind::ConnectionLost);
  if (!sent) return fail(sent.error());
  return {};
}

std::size_t TlsStream::readSome(asio::mutable_buffer buffer, boost::system::error_code& ec) {
  if (!drain()) {
    ec = asio::error::broken_pipe;
    return 0;
  }
  const std::size_t n = tls_.read_some(buffer, ec);
  if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
  return n;
}

void TlsStream::awaitData(boost::beast::flat_buffer& buffer, boost::system::error_code& ec) {
  const std::size_t n = readSome(buffer.prepare(std::min(kAwaitRead, buffer.max_size() - buffer.size())), ec);
  buffer.commit(n);
}

bool TlsStream::closeSending() {
  (void)drain();
  transport_.endReads();
  boost::system::error_code ec;
  tls_.shutdown(ec);
  transport_.flushNow();
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  return !ec;
}

Result<void> TlsStream::send(std::string_view data) {
  while (!data.empty()) {
    const std::size_t room = kSendBatch - std::min(kSendBatch, transport_.gathered());
    const std::string_view part = data.substr(0, std::max<std::size_t>(room, 1));
    boost::system::error_code ec;
    asio::write(tls_, asio::buffer(part.data(), part.size()), ec);
    if (ec) return fail("http: " + ec.message(), ErrorKind::ConnectionLost);
    data.remove_prefix(part.size());
    if (transport_.gathered() >= kSendBatch) {
      if (auto sent = transport_.flush(timed_); !sent) return sent;
    }
  }
  return transport_.flush(timed_);
}

Result<void> TlsStream::drain() {
  if (!sender_.joinable()) return {};
  std::unique_lock lock(mutex_);
  ++waiting_;
  changed_.wait(lock, [this] { return gathered_.empty() && !busy_; });
  --waiting_;
  if (failure_) return fail(*failure_);
  return {};
}

void TlsStream::sendLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !gathered_.empty() || ending_; });
    if (ending_) return;
    std::swap(gathered_, sending_);
    gathered_.clear();
    busy_ = true;
    const bool broken = failure_.has_value();
    const bool wake = waiting_ > 0;
    lock.unlock();
    if (wake) changed_.notify_all();  // room for the writer again
    // After a failure what comes is dropped: the connection is broken.
    auto sent = broken ? Result<void>() : send(sending_);
    sending_.clear();
    lock.lock();
    if (!sent && !failure_) failure_ = sent.error();
    busy_ = false;
    if (waiting_ > 0) changed_.notify_all();
  }
}

Result<void> TlsStream::Sink::write(std::span<const std::string_view> pieces) {
  TlsStream& s = stream_;
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  if (!s.sender_.joinable() && size >= kHandOverBytes) {
    try {
      s.sender_ = std::thread([&s] { s.sendLoop(); });
    } catch (const std::system_error&) {
      // No thread to be had: this connection sends on its own thread.
    }
  }
  if (!s.sender_.joinable()) {
    for (const std::string_view piece : pieces) {
      if (auto sent = s.send(piece); !sent) return sent;
    }
    return {};
  }
  bool wake = false;
  {
    std::unique_lock lock(s.mutex_);
    // A full batch waits until the thread has taken it.
    ++s.waiting_;
    s.changed_.wait(lock, [&s] { return s.gathered_.size() < kBatchBytes || s.failure_; });
    --s.waiting_;
    if (s.failure_) return fail(*s.failure_);
    // A busy thread looks for more once done; an idle one sleeps until told.
    wake = !s.busy_ && s.gathered_.empty();
    for (const std::string_view piece : pieces) s.gathered_.append(piece);
  }
  if (wake) s.changed_.notify_all();
  return {};
}

}  // namespace http
