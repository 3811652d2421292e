#include "ssh/dial.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A loopback socket bound to a port; listening when backlog >= 0.
struct Listener {
  ssh::Socket Sock;
  int Port = 0;

  explicit Listener(int backlog) : Sock(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(Sock.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    if (backlog >= 0) {
      EXPECT_EQ(::listen(Sock.get(), backlog), 0);
    }
    EXPECT_EQ(::getsockname(Sock.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    Port = ntohs(addr.sin_port);
  }
  [[nodiscard]] std::string address() const { return "127.0.0.1:" + std::to_string(Port); }
  [[nodiscard]] ssh::HostPort hostPort() const { return {"127.0.0.1", static_cast<std::uint16_t>(Port)}; }
};

TEST(SshDial, ConnectsOverIPv4) {
  Listener l(4);
  auto sock = ssh::dialTcp(l.hostPort(), ssh::SetupDeadline(5));
  ASSERT_TRUE(sock) << sock.error().Text;
  EXPECT_GE(sock->get(), 0);
}

TEST(SshDial, FailureTexts) {
  Listener closed(-1);  // bound, not listening: connects are refused
  const std::string refused = closed.address();
  struct Case {
    std::int64_t Timeout;
    std::string Err;
  };
  const Case cases[] = {
      {5, "dial tcp " + refused + ": connect: connection refused"},
      {0, "dial tcp " + refused + ": connect: connection refused"},
      {-1, "dial tcp " + refused + ": i/o timeout"},
  };
  for (const Case& c : cases) {
    auto sock = ssh::dialTcp(closed.hostPort(), ssh::SetupDeadline(c.Timeout));
    ASSERT_FALSE(sock) << c.Timeout;
    EXPECT_EQ(sock.error().Text, c.Err);
  }
  EXPECT_EQ(ssh::dialTcp(closed.hostPort(), ssh::SetupDeadline(-1)).error().Kind, ErrorKind::TimedOut);
  EXPECT_EQ(ssh::dialTcp({"no-such-host.invalid", 22}, ssh::SetupDeadline(5)).error().Text,
            "dial tcp: lookup no-such-host.invalid: no such host");
}

TEST(SshDial, TimesOutOnAServerThatDoesNotAccept) {
  // A full accept queue makes the kernel drop further SYNs, so the connect hangs.
  Listener full(0);
  std::vector<ssh::Socket> queued;
  for (int i = 0; i < 4; ++i) {
    queued.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(full.Port));
    ::connect(queued.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  const auto start = std::chrono::steady_clock::now();
  auto sock = ssh::dialTcp(full.hostPort(), ssh::SetupDeadline(1));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sock);
  EXPECT_EQ(sock.error().Text, "dial tcp " + full.address() + ": i/o timeout");
  EXPECT_EQ(sock.error().Kind, ErrorKind::TimedOut);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3s);
}

}  // namespace
