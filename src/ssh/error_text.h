#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/algorithms.h"

// Turns libssh's failure messages into the texts this service shows. Pure functions of the
// messages, so that they can be tested without a server.
namespace ssh {

// "Received SSH_MSG_DISCONNECT: 15:go away" gives `ssh: disconnect, reason 15: "go away"`.
std::optional<std::string> disconnectText(std::string_view message);

// "kex error : no match for method <list>: server [...], client [...]" gives
// "ssh: no common algorithm for <list>; we offered: [...], peer offered: [...]". Our list comes
// from the offer, the peer's from the message; libssh cuts its messages at 1024 bytes, and a
// name cut off there is left out.
std::optional<std::string> noCommonAlgorithmText(std::string_view message, const Offer& offer);

// "Channel opening failure: channel 43 error (4) no sessions" gives
// `ssh: rejected: resource shortage ("no sessions")`.
std::optional<std::string> channelRejectedText(std::string_view message);

// The words for a channel-open failure code of RFC 4254.
std::string rejectReason(std::uint32_t code);

// The cause of a failed connect, key exchange or authentication. errors holds the errors libssh
// set meanwhile (oldest first), sessionError its error text at the end; versionReceived tells
// whether the server's identification line arrived.
std::string handshakeFailureText(const std::vector<std::string>& errors, std::string_view sessionError,
                                 bool versionReceived, const Offer& offer);

// What a login tried and what the server would still take.
struct LoginAttempt {
  std::vector<std::string> Attempted;  // methods in the order sent: "none", "publickey", ...
  unsigned Offered = 0;                // SSH_AUTH_METHOD_* bits the server listed last
  bool HaveKey = false;                // a private key was configured
};

// "ssh: unable to authenticate, attempted methods [none password], no supported methods remain".
// Unless the server takes passwords alone, "; the server accepts <methods>; tried <methods>"
// follows, and when nothing could be tried, why ("no private key is configured").
std::string authFailureText(const LoginAttempt& attempt);
// "ssh: unable to authenticate, attempted methods [none keyboard-interactive]": the start of
// every login failure.
std::string attemptedMethodsText(const LoginAttempt& attempt);

// The methods of SSH_AUTH_METHOD_* bits by name, comma-separated: "publickey, password".
std::string methodNames(unsigned methods);

}  // namespace ssh
