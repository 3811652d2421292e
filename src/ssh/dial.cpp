#include "ssh/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ssh/address.h"

namespace ssh {

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

int Socket::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

using Clock = std::chrono::steady_clock;

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

struct Lookup {
  int Rc = 0;
  int Errno = 0;  // for EAI_SYSTEM
  AddrInfoPtr List;
};

// The system's texts start with a capital; the network layer's texts do not.
std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string errnoText(int err) { return lowerFirst(std::strerror(err)); }

Lookup lookup(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  Lookup out;
  // An empty host means the local system, as for a listener's ":port".
  out.Rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  out.Errno = errno;
  out.List.reset(list);
  return out;
}

// Resolves a host name, waiting no longer than the deadline. getaddrinfo has no time limit of
// its own, so a limited lookup runs on a detached thread that outlives an abandoned wait.
std::optional<Lookup> lookupUntil(const std::string& host, const std::string& port,
                                  std::optional<Clock::time_point> deadline) {
  if (!deadline) return lookup(host, port, 0);
  // An address literal needs no resolver, and so no thread.
  if (Lookup numeric = lookup(host, port, AI_NUMERICHOST); numeric.Rc == 0) return numeric;
  auto promise = std::make_shared<std::promise<Lookup>>();
  std::future<Lookup> answer = promise->get_future();
  try {
    std::thread([promise, host, port] { promise->set_value(lookup(host, port, 0)); }).detach();
  } catch (const std::system_error&) {
    return lookup(host, port, 0);  // no thread to spare: resolve here, unbounded
  }
  if (answer.wait_until(*deadline) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

std::string numericAddress(const addrinfo& ai) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(ai.ai_addr, ai.ai_addrlen, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return joinHostPort(host, serv);
}

std::unexpected<Error> timedOut(std::string_view address) {
  std::string text = "dial tcp ";
  text += address;
  text += ": i/o timeout";
  return fail(std::move(text), ErrorKind::TimedOut);
}

// How long one of several addresses may take: an equal share of what is left, but at least two
// seconds where that much is left, so that one silent address does not starve the others.
Clock::time_point partialDeadline(Clock::time_point now, Clock::time_point deadline, std::size_t remaining) {
  const auto left = deadline - now;
  auto share = left / static_cast<long>(remaining);
  constexpr auto kSaneMinimum = std::chrono::seconds(2);
  if (share < kSaneMinimum) share = left < kSaneMinimum ? left : Clock::duration(kSaneMinimum);
  return now + share;
}

// Waits until the non-blocking connect on fd completes; 0 or an errno value, or ETIMEDOUT.
int awaitConnect(int fd, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int waitMs = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return ETIMEDOUT;
      waitMs = left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
    }
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, waitMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (rc == 0) continue;  // the deadline check above decides
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

Result<Socket> connectOne(const addrinfo& ai, std::optional<Clock::time_point> deadline) {
  const std::string where = numericAddress(ai);
  Socket sock(::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (sock.get() < 0) return fail("dial tcp " + where + ": socket: " + errnoText(errno));
  int err = 0;
  if (::connect(sock.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    err = errno == EINPROGRESS ? awaitConnect(sock.get(), deadline) : errno;
  }
  if (err == ETIMEDOUT && deadline && Clock::now() >= *deadline) return timedOut(where);
  if (err != 0) return fail("dial tcp " + where + ": connect: " + errnoText(err));

  const int flags = fcntl(sock.get(), F_GETFL);
  if (flags < 0 || fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail("dial tcp " + where + ": fcntl: " + errnoText(errno));
  }
  // Small SFTP requests go out at once instead of waiting for earlier ones to be acknowledged.
  const int one = 1;
  setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return sock;
}

}  // namespace

Result<Socket> dialTcp(const HostPort& to, const SetupDeadline& deadline) {
  if (deadline.passed()) return timedOut(joinHostPort(to.Host, std::to_string(to.Port)));
  const std::string port = std::to_string(to.Port);
  const std::string address = joinHostPort(to.Host, port);
  Lookup found = lookup(to.Host, port, AI_NUMERICHOST);
  if (found.Rc == EAI_NONAME && !to.Host.empty()) {
    auto named = lookupUntil(to.Host, port, deadline.at());
    if (!named) return fail("dial tcp: lookup " + to.Host + ": i/o timeout", ErrorKind::TimedOut);
    found = std::move(*named);
  }
  if (found.Rc != 0) {
    std::string why;
    if (found.Rc == EAI_NONAME || found.Rc == EAI_NODATA) {
      why = "no such host";
    } else if (found.Rc == EAI_SYSTEM) {
      why = errnoText(found.Errno);
    } else {
      why = lowerFirst(gai_strerror(found.Rc));
    }
    return fail("dial tcp: lookup " + to.Host + ": " + why);
  }

  std::size_t count = 0;
  for (const addrinfo* ai = found.List.get(); ai != nullptr; ai = ai->ai_next) ++count;

  std::optional<Error> firstError;
  for (const addrinfo* ai = found.List.get(); ai != nullptr; ai = ai->ai_next, --count) {
    std::optional<Clock::time_point> limit = deadline.at();
    if (limit) {
      const auto now = Clock::now();
      if (now >= *limit) return firstError ? fail(*firstError) : timedOut(numericAddress(*ai));
      limit = partialDeadline(now, *limit, count);
    }
    auto sock = connectOne(*ai, limit);
    if (sock) return sock;
    if (!firstError) firstError = sock.error();
  }
  return fail(firstError ? *firstError : Error("dial tcp " + address + ": no address"));
}

}  // namespace ssh
