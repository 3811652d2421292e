#include "http/tls_stream.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "http/tls_context.h"
#include "test_certificates.h"

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A served TLS connection on loopback: the service's side as a TlsStream, the client's as plain
// OpenSSL on a thread of its own that runs `client` once its handshake is done.
struct Loopback {
  explicit Loopback(std::function<void(SSL*)> client, std::chrono::seconds sendLimit = 30s) {
    test_certificates::Folder folder;
    const auto pair = test_certificates::makePair(5);
    auto made = makeTlsContext(folder.write("c.pem", pair.Cert), folder.write("k.pem", pair.Key));
    EXPECT_TRUE(made);
    context = *made;
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    clientSocket.connect(acceptor.local_endpoint());
    served = acceptor.accept();
    entry = table.add(served.native_handle());
    EXPECT_TRUE(entry->setPhase(ConnectionTable::Entry::Phase::Serving));
    peer = std::thread([this, client = std::move(client)] {
      SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
      SSL* ssl = SSL_new(clientContext);
      SSL_set_fd(ssl, clientSocket.native_handle());
      if (SSL_connect(ssl) == 1) client(ssl);
      SSL_free(ssl);
      SSL_CTX_free(clientContext);
      boost::system::error_code ec;
      clientSocket.shutdown(tcp::socket::shutdown_both, ec);
    });
    stream.emplace(served, *entry, sendLimit, context);
    shaken = stream->handshake().has_value();
  }
  ~Loopback() {
    if (stream) stream->closeSending();
    stream.reset();
    peer.join();
    entry.reset();
  }

  asio::io_context ctx;
  std::shared_ptr<asio::ssl::context> context;
  tcp::socket clientSocket{ctx};
  tcp::socket served{ctx};
  ConnectionTable table{0};
  ConnectionTable::Registration entry;
  std::thread peer;
  std::optional<TlsStream> stream;
  bool shaken = false;
};

// Reads until the service ends the connection.
std::string readAll(SSL* ssl) {
  std::string got;
  char buffer[65536];
  for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  return got;
}

std::string pattern(std::size_t size, char seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i * 7 % 251);
  return text;
}

// Small writes go out at once, large ones through the sending thread; the client gets every
// byte in order either way, the small ones after the large ones included.
TEST(TlsStream, WritesSmallAndLargeArriveWholeAndInOrder) {
  std::string received;
  std::string sent;
  {
    Loopback l([&received](SSL* ssl) { received = readAll(ssl); });
    ASSERT_TRUE(l.shaken);
    const std::string pieces[] = {pattern(10, 'a'), pattern(1 << 20, 'b'), pattern(3, 'c'), pattern(70000, 'd'),
                                  pattern(64 * 1024, 'e'), pattern(1, 'f'), pattern(5 << 20, 'g'), pattern(17, 'h')};
    for (const std::string& piece : pieces) {
      ASSERT_TRUE(l.stream->sink().write(piece));
      sent += piece;
    }
    const std::string_view both[] = {"head:", pieces[1]};  // pieces of one write
    ASSERT_TRUE(l.stream->sink().write(std::span<const std::string_view>(both)));
    sent += std::string(both[0]) + std::string(both[1]);
    ASSERT_TRUE(l.stream->flush());
  }
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent);
}

// A read waits until the reply has gone out: the client answers only once it has all of it.
TEST(TlsStream, AReadComesAfterEverythingWrittenBefore) {
  const std::string reply = pattern(3 << 20, 'r');
  Loopback l([&reply](SSL* ssl) {
    std::string got;
    char buffer[65536];
    while (got.size() < reply.size()) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    if (got == reply) SSL_write(ssl, "next", 4);
    readAll(ssl);
  });
  ASSERT_TRUE(l.shaken);
  ASSERT_TRUE(l.stream->sink().write(reply));
  char buffer[16];
  boost::system::error_code ec;
  const std::size_t n = l.stream->readSome(asio::buffer(buffer), ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(std::string(buffer, n), "next");
}

// A client that reads nothing more: the send limit ends the writes, and every later write and
// the flush fail the same way rather than wait.
TEST(TlsStream, AClientThatStopsReadingFailsTheWrites) {
  std::atomic<bool> done{false};
  Loopback l([&done](SSL*) {
    while (!done.load()) std::this_thread::sleep_for(10ms);
  }, 1s);
  ASSERT_TRUE(l.shaken);
  const std::string piece = pattern(64 * 1024, 's');
  Result<void> written;
  for (int i = 0; i < 100000 && written; ++i) written = l.stream->sink().write(piece);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Kind, ErrorKind::ConnectionLost) << written.error().Text;
  EXPECT_FALSE(l.stream->sink().write(piece));
  EXPECT_FALSE(l.stream->flush());
  done.store(true);
}

}  // namespace
}  // namespace http
