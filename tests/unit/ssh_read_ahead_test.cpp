#include "ssh/read_ahead.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

// A connected pair of stream sockets; [0] is the side under test.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Pair() {
    for (int f : fd) {
      if (f >= 0) vt_libssh_close(f);
    }
  }
  void send(const std::string& bytes) const {
    ASSERT_EQ(write(fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  std::iota(s.begin(), s.end(), 'a');
  return s;
}

bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  return vt_libssh_poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

}  // namespace

TEST(ReadAhead, SmallReadsAreServedFromOneKernelReadInOrder) {
  Pair p;
  ssh::read_ahead::adopt(p.fd[0]);
  const std::string sent = pattern(10000);
  p.send(sent);

  char buf[4096];
  ASSERT_EQ(vt_libssh_recv(p.fd[0], buf, sizeof buf, 0), 4096);
  EXPECT_EQ(ssh::read_ahead::buffered(p.fd[0]), 10000u - 4096u);  // the rest came along
  // The kernel holds nothing now, yet the descriptor reads as readable while bytes are buffered.
  EXPECT_TRUE(readableNow(p.fd[0]));
  std::string got(buf, 4096);
  // A peek leaves the bytes where they are.
  ASSERT_EQ(vt_libssh_recv(p.fd[0], buf, 10, MSG_PEEK), 10);
  EXPECT_EQ(std::string(buf, 10), sent.substr(4096, 10));
  while (got.size() < sent.size()) {
    const ssize_t n = vt_libssh_recv(p.fd[0], buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, sent);
  EXPECT_FALSE(readableNow(p.fd[0]));

  vt_libssh_close(p.fd[1]);
  p.fd[1] = -1;
  EXPECT_EQ(vt_libssh_recv(p.fd[0], buf, sizeof buf, 0), 0);  // the end of the stream still reads as such
}

TEST(ReadAhead, TheCLibrarysCallsAreLeftAlone) {
  Pair p;
  ssh::read_ahead::adopt(p.fd[0]);
  p.send(pattern(10000));
  char buf[100];
  ASSERT_EQ(vt_libssh_recv(p.fd[0], buf, sizeof buf, 0), 100);
  // The rest sits in the read-ahead: the kernel, asked through the C library, has nothing.
  ASSERT_GT(ssh::read_ahead::buffered(p.fd[0]), 0u);
  EXPECT_EQ(recv(p.fd[0], buf, sizeof buf, MSG_DONTWAIT), -1);
  pollfd fd{p.fd[0], POLLIN, 0};
  EXPECT_EQ(poll(&fd, 1, 0), 0);
}

TEST(ReadAhead, PollReportsOtherDescriptorsAsTheKernelDoes) {
  Pair adopted, plain;
  ssh::read_ahead::adopt(adopted.fd[0]);
  plain.send("x");
  pollfd fds[] = {{adopted.fd[0], POLLIN, 0}, {plain.fd[0], POLLIN, 0}};
  ASSERT_EQ(vt_libssh_poll(fds, 2, 1000), 1);
  EXPECT_EQ(fds[0].revents, 0);
  EXPECT_NE(fds[1].revents & POLLIN, 0);
  char c = 0;
  EXPECT_EQ(vt_libssh_recv(plain.fd[0], &c, 1, 0), 1);  // not adopted: straight to the kernel
  EXPECT_EQ(ssh::read_ahead::buffered(plain.fd[0]), 0u);
}

TEST(ReadAhead, LargeReadsGoStraightToTheKernel) {
  Pair p;
  ssh::read_ahead::adopt(p.fd[0]);
  p.send(pattern(3000));
  std::vector<char> buf(ssh::read_ahead::kReadAhead);
  EXPECT_EQ(vt_libssh_recv(p.fd[0], buf.data(), buf.size(), 0), 3000);
  EXPECT_EQ(ssh::read_ahead::buffered(p.fd[0]), 0u);
}

TEST(ReadAhead, ClosingDropsWhatWasBufferedSoAReusedNumberStartsClean) {
  int number = -1;
  {
    Pair p;
    ssh::read_ahead::adopt(p.fd[0]);
    p.send(pattern(5000));
    char buf[100];
    ASSERT_EQ(vt_libssh_recv(p.fd[0], buf, sizeof buf, 0), 100);
    ASSERT_GT(ssh::read_ahead::buffered(p.fd[0]), 0u);
    number = p.fd[0];
  }
  Pair next;  // takes the lowest free numbers, the ones just closed
  ASSERT_TRUE(next.fd[0] == number || next.fd[1] == number);
  EXPECT_EQ(ssh::read_ahead::buffered(number), 0u);
  EXPECT_FALSE(readableNow(number));
}
