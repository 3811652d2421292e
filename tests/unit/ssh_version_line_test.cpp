#include "ssh/version_line.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ssh/dial.h"

namespace {

using namespace std::chrono_literals;

// A connected loopback TCP pair: what the server side sends, in stages, is what the client
// side's pre-read sees.
struct TcpPair {
  ssh::Socket Client;
  ssh::Socket Server;

  TcpPair() {
    ssh::Socket listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    Client = ssh::Socket(::socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(::connect(Client.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    Server = ssh::Socket(::accept(listener.get(), nullptr, nullptr));
  }
};

std::string lines(int count, std::size_t width) {
  std::string out;
  for (int i = 0; i < count; ++i) out += std::string(width - 1, 'j') + "\r\n";
  return out;
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

struct Case {
  const char* Name;
  std::vector<std::string> Stages;  // sent 30 ms apart, then the server closes
  std::string Err;                  // empty: passes and leaves Rest unread
  std::string Rest;
};

TEST(SshVersionLine, SkipsPreambleWithinLimits) {
  const std::string id = "SSH-2.0-OpenSSH_9.2\r\n";
  const std::string overflow = "ssh: overflow reading version string";
  const Case cases[] = {
      {"at once", {id + "rest"}, "", id + "rest"},
      {"junk lines", {"hello\r\n\nbye\n" + id}, "", id},
      {"1023 lines", {lines(1023, 20) + id}, "", id},
      {"1024 lines", {lines(1024, 20) + id}, overflow, ""},
      {"254 bytes", {lines(1, 254) + id}, "", id},
      {"255 bytes", {lines(1, 255) + id}, overflow, ""},
      {"long id line", {"SSH-2.0-" + std::string(247, 'x') + "\n"}, overflow, ""},
      {"254-byte id line", {"SSH-2.0-" + std::string(246, 'x') + "\n"}, "", "SSH-2.0-" + std::string(246, 'x') + "\n"},
      {"closed at once", {}, "EOF", ""},
      {"closed in id line", {"SSH-2.0-Open"}, "EOF", ""},
      {"closed after junk", {"junk\r\n"}, "EOF", ""},
      {"closed in junk", {"junk"}, "EOF", ""},
      // Lines that arrive in pieces are waited for, not taken for a close.
      {"junk in pieces", {"ju", "nk\r", "\n", id}, "", id},
      {"id in pieces", {"S", "SH-", "2.0-x\r\n"}, "", "SSH-2.0-x\r\n"},
      {"SSH without dash", {"SSH\r\n" + id}, "", id},
  };
  for (const Case& c : cases) {
    TcpPair pair;
    std::thread server([&] {
      for (const std::string& stage : c.Stages) {
        ::send(pair.Server.get(), stage.data(), stage.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(30ms);
      }
      ::shutdown(pair.Server.get(), SHUT_WR);
    });
    auto got = ssh::skipToVersionLine(pair.Client.get(), 2s, ssh::SetupDeadline(0));
    server.join();
    if (c.Err.empty()) {
      ASSERT_TRUE(got) << c.Name << ": " << got.error().Text;
      EXPECT_EQ(readAll(pair.Client.get()), c.Rest) << c.Name;
    } else {
      ASSERT_FALSE(got) << c.Name;
      EXPECT_EQ(got.error().Text, c.Err) << c.Name;
    }
  }
}

TEST(SshVersionLine, SilentServerIsLeftToTheClientToSpeakFirst) {
  TcpPair pair;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ssh::skipToVersionLine(pair.Client.get(), 100ms, ssh::SetupDeadline(0)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(SshVersionLine, SetupDeadlineEndsEveryWait) {
  const std::string silence = "ssh: no answer from the server during the version exchange after 1 s";
  // Silent from the start (a wait that would otherwise hand over to the client), and silent in
  // the middle of a line (a wait that would otherwise have no end).
  for (const std::string& sent : {std::string(), std::string("junk without end")}) {
    TcpPair pair;
    ::send(pair.Server.get(), sent.data(), sent.size(), MSG_NOSIGNAL);
    auto got = ssh::skipToVersionLine(pair.Client.get(), 5s, ssh::SetupDeadline(1));
    ASSERT_FALSE(got) << sent;
    EXPECT_EQ(got.error().Text, silence);
    EXPECT_EQ(got.error().Kind, ErrorKind::TimedOut);
  }
}

}  // namespace
