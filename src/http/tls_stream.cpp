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
constexpr std::size_t kSendBatch = 64 * 1024;

// What TlsStream::awaitData reads at most: one record.
constexpr std::size_t kAwaitRead = 16 * 1024;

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
      sink_(*this, SocketSink(socket, &entry, sendLimit)) {}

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
  const std::size_t n = tls_.read_some(buffer, ec);
  if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
  return n;
}

void TlsStream::awaitData(boost::beast::flat_buffer& buffer, boost::system::error_code& ec) {
  const std::size_t n = readSome(buffer.prepare(std::min(kAwaitRead, buffer.max_size() - buffer.size())), ec);
  buffer.commit(n);
}

bool TlsStream::closeSending() {
  transport_.endReads();
  boost::system::error_code ec;
  tls_.shutdown(ec);
  transport_.flushNow();
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  return !ec;
}

std::string TlsStream::alpn() {
  const unsigned char* data = nullptr;
  unsigned int size = 0;
  SSL_get0_alpn_selected(tls_.native_handle(), &data, &size);
  return data == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(data), size);
}

Result<void> TlsStream::Sink::write(std::span<const std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      const std::size_t room = kSendBatch - std::min(kSendBatch, stream_.transport_.gathered());
      const std::string_view part = piece.substr(0, std::max<std::size_t>(room, 1));
      boost::system::error_code ec;
      asio::write(stream_.tls_, asio::buffer(part.data(), part.size()), ec);
      if (ec) return fail("http: " + ec.message(), ErrorKind::ConnectionLost);
      piece.remove_prefix(part.size());
      if (stream_.transport_.gathered() >= kSendBatch) {
        if (auto sent = stream_.transport_.flush(socket_); !sent) return sent;
      }
    }
  }
  return stream_.transport_.flush(socket_);
}

}  // namespace http
