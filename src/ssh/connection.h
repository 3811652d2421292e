#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ssh/algorithms.h"
#include "ssh/channel.h"
#include "ssh/dial_settings.h"
#include "ssh/setup_deadline.h"
#include "ssh/libssh_handles.h"

namespace ssh {

// One authenticated SSH connection. Used from one thread. Its set-up is bounded by a
// SetupDeadline; afterwards only channel reads have a limit (DialSettings::IoTimeoutSec): libssh's
// own limit is set far beyond any real wait.
class Connection {
 public:
  // Dials settings.Server, exchanges keys, checks the server's host key against the accepted ones
  // and only then logs in (logIn). Errors: the dial's text ("dial tcp ..."), "ssh: handshake
  // failed: <cause>" for anything after the TCP connect (the deadline's text when it passed), or
  // the key's "private key <path> cannot be used: ..." before anything is dialled.
  static Result<Connection> dial(const DialSettings& settings, const SetupDeadline& deadline);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() = default;

  // Opens a "session" channel and starts the subsystem on it, within the set-up deadline, which
  // then also bounds the channel's reads until Channel::endSetup. Errors:
  // "ssh: rejected: <reason> (<quoted message>)" when the server refuses the channel,
  // "ssh: subsystem request failed" when it refuses the subsystem, the deadline's text.
  Result<Channel> openSubsystem(const std::string& subsystem, const SetupDeadline& deadline);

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
