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
  // No address (a trusted proxy's connections): not capped.
  auto proxied = table.add(a.near());
  EXPECT_TRUE(proxied && table.add(b.near()));
}

TEST(ConnectionTable, UnderPressureTheLongestWaitingConnectionIsClosedAndNeverOneServing) {
  using Phase = ConnectionTable::Entry::Phase;
  // Eight places, two kept free: from the seventh connection on each new one makes room.
  ConnectionTable table(8);
  const auto now = ConnectionTable::Clock::now();
  struct Held {
    Phase State;
    std::chrono::seconds Waited;  // how long ago its wait began
  };
  // In the order they are closed: the index of the entry each new connection closes.
  const Held held[] = {{Phase::Serving, 500s}, {Phase::Idle, 50s}, {Phase::Header, 80s},
                       {Phase::Header, 10s},   {Phase::Idle, 5s},   {Phase::Serving, 1s}};
  SocketPair sockets[8];
  ConnectionTable::Registration entries[8];
  for (int i = 0; i < 6; ++i) {
    entries[i] = table.add(sockets[i].near());
    ASSERT_TRUE(entries[i] && entries[i]->setPhase(held[i].State, now - held[i].Waited));
  }
  EXPECT_EQ(table.evicted(), 0u);

  entries[6] = table.add(sockets[6].near());  // closes the header waiting since 80 s
  ASSERT_TRUE(entries[6]);
  EXPECT_EQ(sockets[2].peek(), 0);
  EXPECT_TRUE(entries[2]->evicted() && entries[2]->expired());
  EXPECT_FALSE(entries[2]->setPhase(Phase::Serving));  // it stays closed
  entries[7] = table.add(sockets[7].near());  // then the one idle since 50 s
  ASSERT_TRUE(entries[7]);
  EXPECT_TRUE(entries[1]->evicted());
  EXPECT_EQ(sockets[1].peek(), 0);

  // Full (the closed ones hold their places until their threads let them go): refused, and the
  // next waiting one (10 s) is closed for the next try.
  SocketPair extra;
  EXPECT_FALSE(table.add(extra.near()));
  EXPECT_EQ(table.refused(), 1u);
  EXPECT_TRUE(entries[3]->evicted());
  // One that has left its wait to serve is passed over; the newest waiting ones come last.
  ASSERT_TRUE(entries[4]->setPhase(Phase::Serving));
  entries[1].reset();
  entries[2].reset();
  auto next = table.add(extra.near());
  ASSERT_TRUE(next);
  EXPECT_FALSE(entries[4]->evicted());
  EXPECT_TRUE(entries[6]->evicted() && !entries[7]->evicted());  // added before the seventh
  EXPECT_EQ(table.evicted(), 4u);
  for (int i : {0, 4, 5, 7}) EXPECT_EQ(sockets[i].peek(), -1) << i;
  EXPECT_FALSE(entries[0]->evicted() || entries[5]->evicted());
}

TEST(ConnectionTable, ASmallCapOrNoCapClosesNoWaitingConnection) {
  for (const std::int64_t max : {0, 3}) {
    ConnectionTable table(max);
    SocketPair sockets[4];
    ConnectionTable::Registration entries[4];
    for (int i = 0; i < 4; ++i) entries[i] = table.add(sockets[i].near());
    EXPECT_EQ(table.evicted(), 0u) << max;
    EXPECT_EQ(sockets[0].peek(), -1) << max;
    EXPECT_EQ(static_cast<bool>(entries[3]), max == 0) << max;
  }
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
  ASSERT_TRUE(busyEntry->setPhase(ConnectionTable::Entry::Phase::Serving));
  ASSERT_TRUE(laterEntry->setPhase(ConnectionTable::Entry::Phase::Header));
  table.closeIdle();
  EXPECT_TRUE(table.stopping());
  EXPECT_EQ(idle.peek(), 0);
  EXPECT_EQ(busy.peek(), -1);
  // Goes idle after the stop began: the watcher closes it.
  ASSERT_TRUE(laterEntry->setPhase(ConnectionTable::Entry::Phase::Idle));
  char c;
  EXPECT_EQ(::recv(later.near(), &c, 1, 0), 0);
  EXPECT_EQ(busy.peek(), -1);
  EXPECT_FALSE(table.waitEmpty(ConnectionTable::Clock::now()));
  table.closeAll();
  EXPECT_EQ(busy.peek(), 0);
}

}  // namespace
}  // namespace http
