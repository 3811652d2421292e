#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/algorithms.h"
#include "ssh/channel.h"
#include "ssh/host_key.h"
#include "ssh/libssh_handles.h"

namespace ssh {

struct ClientConfig {
  std::string User;
  std::string Password;
  // Bounds the TCP connect, name resolution included: 0 no limit of ours, negative fails at once.
  std::int64_t TimeoutSec = 0;
  HostKeyPolicy HostKeys;
  // Whether HostKeys.ExtraKeys are accepted for the address being dialled.
  bool UseExtraKeys = false;
  // Longest silence from the server while a channel read waits (the SFTP start and closing too);
  // 0 or negative: no limit. Not covered, as before: the handshake and authentication, the channel
  // and subsystem requests, and a write waiting for window space.
  std::int64_t IoTimeoutSec = 0;
};

// One authenticated SSH connection. Used from one thread. No step after the TCP connect has a
// time limit but channel reads under ClientConfig::IoTimeoutSec: libssh's own limit is set far
// beyond any real wait.
class Connection {
 public:
  // Dials address ("host:port", "[v6]:port"), exchanges keys, checks the server's host key
  // against the accepted ones and only then authenticates: "none" first, then one "password"
  // request if the server lists that method.
  // Errors: the dial's text ("dial tcp ..."), or "ssh: handshake failed: <cause>" for anything
  // after the TCP connect.
  static Result<Connection> dial(std::string_view address, const ClientConfig& config);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() = default;

  // Opens a "session" channel and starts the subsystem on it. Errors:
  // "ssh: rejected: <reason> (<quoted message>)" when the server refuses the channel,
  // "ssh: subsystem request failed" when it refuses the subsystem.
  Result<Channel> openSubsystem(const std::string& subsystem);

  // Closes the TCP connection at once, without a disconnect message. Channels must have been
  // closed or destroyed before. Later calls do nothing.
  void close() { session_.reset(); }

 private:
  Connection(SessionPtr session, Offer offer, std::chrono::seconds ioTimeout)
      : session_(std::move(session)), offer_(std::move(offer)), ioTimeout_(ioTimeout) {}

  SessionPtr session_;
  Offer offer_;
  std::chrono::seconds ioTimeout_;  // for the channels it opens; 0 no limit
};

}  // namespace ssh
