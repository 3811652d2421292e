#include "http/connection_table.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace http {
namespace {

using namespace std::chrono_literals;

// A connected pair of sockets: the table shuts down Near, the test watches what Near reads.
struct SocketPair {
  SocketPair() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const timeval guard{10, 0};  // a test that fails ends instead of hanging
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  [[nodiscard]] int near() const { return fds[0]; }
  // What a read on Near finds now, without waiting: 0 when shut down, -1 (EAGAIN) when open.
  [[nodiscard]] ssize_t peek() const {
    char c;
    return ::recv(fds[0], &c, 1, MSG_DONTWAIT);
  }
  int fds[2] = {-1, -1};
};

TEST(ConnectionTable, ARegistrationHoldsItsPlaceUntilItEnds) {
  ConnectionTable table(2);
  SocketPair a, b, c;
  auto first = table.add(a.near());
  {
    auto second = table.add(b.near());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(table.open(), 2);
    EXPECT_FALSE(table.add(c.near()));  // full
    EXPECT_EQ(table.refused(), 1u);
  }
  EXPECT_EQ(table.open(), 1);

  auto moved = std::move(first);  // the place moves with it; the moved-from one holds none
  EXPECT_FALSE(first);
  first = ConnectionTable::Registration();
  EXPECT_EQ(table.open(), 1);
  auto other = table.add(b.near());
  ASSERT_TRUE(other);
  moved = std::move(other);  // gives up its own place for other's
  EXPECT_EQ(table.open(), 1);
  moved.reset();
  EXPECT_EQ(table.open(), 0);
  EXPECT_TRUE(table.waitEmpty(ConnectionTable::Clock::now()));
}

TEST(ConnectionTable, TheCapPerClientCountsPlacesHeldFromThatAddress) {
  ConnectionTable table(0, 1);
  SocketPair a, b;
  auto fromA = table.add(a.near(), "192.0.2.1");
  ASSERT_TRUE(fromA);
  EXPECT_FALSE(table.add(b.near(), "192.0.2.1"));
  EXPECT_TRUE(table.add(b.near(), "192.0.2.2"));  // ends at once, giving its place back
  fromA.reset();
  EXPECT_TRUE(table.add(b.near(), "192.0.2.1"));
  EXPECT_EQ(table.refused(), 1u);
}

TEST(ConnectionTable, ALimitThatPassesShutsTheSocketDown) {
  ConnectionTable table(0);
  SocketPair s;
  auto entry = table.add(s.near());
  entry->arm(ConnectionTable::Clock::now() + 10ms, SHUT_RD);
  char c;
  EXPECT_EQ(::recv(s.near(), &c, 1, 0), 0);  // blocks until the watcher shuts it down
  EXPECT_TRUE(entry->expired());
}

TEST(ConnectionTable, StoppingClosesTheIdleConnectionsOnly) {
  ConnectionTable table(0);
  SocketPair idle, busy, later;
  auto idleEntry = table.add(idle.near());
  auto busyEntry = table.add(busy.near());
  auto laterEntry = table.add(later.near());
  idleEntry->setIdle(true);
  table.closeIdle();
  EXPECT_TRUE(table.stopping());
  EXPECT_EQ(idle.peek(), 0);
  EXPECT_EQ(busy.peek(), -1);
  laterEntry->setIdle(true);  // goes idle after the stop began: the watcher closes it
  char c;
  EXPECT_EQ(::recv(later.near(), &c, 1, 0), 0);
  EXPECT_EQ(busy.peek(), -1);
  EXPECT_FALSE(table.waitEmpty(ConnectionTable::Clock::now()));
  table.closeAll();
  EXPECT_EQ(busy.peek(), 0);
}

}  // namespace
}  // namespace http
