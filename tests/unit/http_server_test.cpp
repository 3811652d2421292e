#include "http/server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

unsigned short freePort() {
  asio::io_context ctx;
  tcp::acceptor probe(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

// Connects once the server listens.
tcp::socket connectTo(asio::io_context& ctx, unsigned short port) {
  for (;;) {
    tcp::socket s(ctx);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return s;
    std::this_thread::sleep_for(10ms);
  }
}

struct DrainCase {
  const char* Name;
  std::chrono::seconds Drain;
  bool Answered;  // the request in flight gets its reply
};

class ServerEnd : public ::testing::TestWithParam<DrainCase> {};

// The handler's state lives in the server alone, and the server's end waits for the request
// in flight: within the drain time it is answered, past it its connection is shut down, and
// either way the handler runs to its end before the server is gone.
TEST_P(ServerEnd, WaitsForTheRequestInFlight) {
  ServerOptions options;
  options.DrainTimeout = GetParam().Drain;
  auto server = std::make_unique<Server>(std::move(options));
  const unsigned short port = freePort();
  std::latch entered(1);
  std::atomic<bool> finished{false};
  auto body = std::make_shared<std::string>("held by the handler alone");
  Handler handler = [body, &entered, &finished](ResponseWriter& w, const Request&) {
    entered.count_down();
    std::this_thread::sleep_for(100ms);  // the server is stopped and destroyed meanwhile
    w.header().set("Content-Length", std::to_string(body->size()));
    (void)w.write(*body);
    finished = true;
  };
  body.reset();
  std::optional<Error> result;
  std::thread serving([&] { result = server->listenAndServe("127.0.0.1:" + std::to_string(port), std::move(handler)); });

  asio::io_context ctx;
  tcp::socket client = connectTo(ctx, port);
  asio::write(client, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
  entered.wait();
  server->stop();
  serving.join();
  EXPECT_FALSE(result);
  server.reset();
  EXPECT_TRUE(finished);

  std::string reply;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(reply), ec);
  EXPECT_EQ(reply.starts_with("HTTP/1.1 200 ") && reply.ends_with("held by the handler alone"),
            GetParam().Answered)
      << reply;
}

INSTANTIATE_TEST_SUITE_P(Drains, ServerEnd,
                         ::testing::Values(DrainCase{"WithinTheDrainTime", 30s, true},
                                           DrainCase{"PastTheDrainTime", 0s, false}),
                         [](const ::testing::TestParamInfo<DrainCase>& param) { return std::string(param.param.Name); });


struct BodyCase {
  const char* Name;
  std::string Head;      // the first request's head
  std::string Body;      // sent after it (once "100 Continue" came, when Expect waits for it)
  bool HandlerReads;     // the handler reads the body before it replies
  bool Continue;         // one "100 Continue" goes out
  bool ServesOn;         // the second request on the connection is served
};

class ServerBody : public ::testing::TestWithParam<BodyCase> {};

// The handler reads the body, or replies without a byte of it: a small rest is dropped and the
// connection serves on; a large or chunked rest, or a client still waiting for 100, closes after
// the reply (which says so), and the client reads the reply whole.
TEST_P(ServerBody, IsTheHandlersToReadAndWhatItLeavesDecidesTheConnection) {
  const BodyCase& c = GetParam();
  ServerOptions options;
  options.SendTimeout = 30s;
  auto server = std::make_unique<Server>(std::move(options));
  const unsigned short port = freePort();
  std::string seen;  // the body the handler read
  Handler handler = [&](ResponseWriter& w, const Request& r) {
    std::string text = r.Path;
    if (r.Path == "/first" && c.HandlerReads) {
      std::byte piece[3];
      for (;;) {
        auto n = r.Body->read(piece);
        ASSERT_TRUE(n) << n.error().Text;
        if (*n == 0) break;
        seen.append(reinterpret_cast<const char*>(piece), *n);
      }
    }
    w.header().set("Content-Length", std::to_string(text.size()));
    (void)w.write(text);
  };
  std::thread serving([&] { (void)server->listenAndServe("127.0.0.1:" + std::to_string(port), std::move(handler)); });

  asio::io_context ctx;
  tcp::socket client = connectTo(ctx, port);
  const std::string second = "GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string reply;
  boost::system::error_code ec;
  asio::write(client, asio::buffer(c.Head));
  if (c.Head.find("Expect:") != std::string::npos && c.HandlerReads) {
    asio::read_until(client, asio::dynamic_buffer(reply), "\r\n\r\n");
  }
  asio::write(client, asio::buffer(c.Body + second), ec);
  asio::read(client, asio::dynamic_buffer(reply), ec);
  server->stop();
  serving.join();
  server.reset();

  const auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto at = reply.find(what); at != std::string::npos; at = reply.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("HTTP/1.1 100 Continue\r\n\r\n"), c.Continue ? 1u : 0u) << reply;
  EXPECT_TRUE(reply.find("HTTP/1.1 200 ") != std::string::npos && reply.find("/first") != std::string::npos) << reply;
  EXPECT_EQ(reply.find("/second") != std::string::npos, c.ServesOn) << reply;
  if (!c.ServesOn) {
    EXPECT_EQ(count("Connection: close"), 1u) << reply;
  }
  if (c.HandlerReads) {
    EXPECT_EQ(seen, "hello world");
  }
}

const std::string kFirst = "POST /first HTTP/1.1\r\nHost: x\r\n";
const std::string kChunkedHello = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Bodies, ServerBody,
    ::testing::Values(
        BodyCase{"LengthRead", kFirst + "Content-Length: 11\r\n\r\n", "hello world", true, false, true},
        BodyCase{"ChunkedRead", kFirst + "Transfer-Encoding: chunked\r\n\r\n", kChunkedHello, true, false, true},
        BodyCase{"ExpectRead", kFirst + "Content-Length: 11\r\nExpect: 100-continue\r\n\r\n", "hello world", true,
                 true, true},
        BodyCase{"SmallUnread", kFirst + "Content-Length: 11\r\n\r\n", "hello world", false, false, true},
        BodyCase{"LargeUnread", kFirst + "Content-Length: 100000\r\n\r\n", std::string(100000, 'a'), false, false,
                 false},
        BodyCase{"ChunkedUnread", kFirst + "Transfer-Encoding: chunked\r\n\r\n", kChunkedHello, false, false, false},
        BodyCase{"ExpectUnread", kFirst + "Content-Length: 11\r\nExpect: 100-continue\r\n\r\n", "", false, false,
                 false}),
    [](const ::testing::TestParamInfo<BodyCase>& param) { return std::string(param.param.Name); });


// A client that stops sending mid-body fails the handler's read once the stall limit passes; the
// handler still answers, and the connection closes after it.
TEST(ServerBodyStall, AStalledBodyFailsTheReadAndTheConnectionCloses) {
  ServerOptions options;
  options.SendTimeout = 1s;
  auto server = std::make_unique<Server>(std::move(options));
  const unsigned short port = freePort();
  std::optional<ErrorKind> failure;
  std::uint64_t received = 0;
  Handler handler = [&](ResponseWriter& w, const Request& r) {
    std::byte piece[16];
    for (;;) {
      auto n = r.Body->read(piece);
      if (!n) {
        failure = n.error().Kind;
        break;
      }
      if (*n == 0) break;
    }
    received = r.Body->received();
    w.header().set("Content-Length", "7");
    (void)w.write("stalled");
  };
  std::thread serving([&] { (void)server->listenAndServe("127.0.0.1:" + std::to_string(port), std::move(handler)); });

  asio::io_context ctx;
  tcp::socket client = connectTo(ctx, port);
  asio::write(client, asio::buffer(std::string("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhel")));
  std::string reply;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(reply), ec);  // to the server's close
  server->stop();
  serving.join();
  server.reset();
  EXPECT_EQ(failure, ErrorKind::TimedOut);
  EXPECT_EQ(received, 3u);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 ") && reply.ends_with("stalled")) << reply;
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
}

}  // namespace
}  // namespace http
