#include "http/server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace http
