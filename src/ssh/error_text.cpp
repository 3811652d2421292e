/*
 * Turns libssh's messages and the outcome of a login into the error texts of a failed connection.
 * The message parsers look for a fixed marker and return nullopt when the rest does not have the
 * expected shape, so a caller can offer the same message to one parser after another.
 * handshakeFailureText does this over all collected messages and falls back to a plain text when
 * none matches. The login texts are built from a LoginAttempt alone, and nothing is kept between
 * calls.
 */
#include "ssh/error_text.h"

#include <array>
#include <charconv>
#include <utility>

#include <libssh/libssh.h>

#include "base/quote.h"

namespace ssh {

namespace {

// Succeeds only when the whole text is one number: "12" and "-1" pass, while "", "12 " and a value
// too large for long long fail.
bool parseInt(std::string_view text, long long& value) {
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

// libssh's name of each KEXINIT list in its messages, and ours.
constexpr std::array<std::pair<std::string_view, std::string_view>, kKexListCount> kListNames{{
    {"kex algos", "key exchange"},
    {"server host key algo", "host key"},
    {"encryption client->server", "client to server cipher"},
    {"encryption server->client", "server to client cipher"},
    {"mac algo client->server", "client to server MAC"},
    {"mac algo server->client", "server to client MAC"},
    {"compression algo client->server", "client to server compression"},
    {"compression algo server->client", "server to client compression"},
}};

}  // namespace

// For example, "Received SSH_MSG_DISCONNECT: 11:Bye" loses the marker, the colon and the space,
// leaving "11:Bye"; the code is 11 and the quoted part is Bye. Later colons stay in the quoted
// part, since only the first one ends the code.
std::optional<std::string> disconnectText(std::string_view message) {
  constexpr std::string_view kMarker = "Received SSH_MSG_DISCONNECT";
  const std::size_t at = message.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(at + kMarker.size());
  if (rest.starts_with(':')) rest.remove_prefix(1);
  while (rest.starts_with(' ')) rest.remove_prefix(1);
  const std::size_t colon = rest.find(':');
  long long code = 0;
  if (colon == std::string_view::npos || !parseInt(rest.substr(0, colon), code)) return std::nullopt;
  // libssh prints the unsigned 32-bit reason with %d.
  const auto reason = static_cast<std::uint32_t>(code);
  // A reason printed as -1 appears here as 4294967295.
  return "ssh: disconnect, reason " + std::to_string(reason) + ": " + quoted(rest.substr(colon + 1));
}

// Expects "no match for method <list>: server [<names>], client [<names>]". Only the list's
// description and the server's names are taken from the message; our own names come from offer, so
// they are complete even when the message was cut short.
std::optional<std::string> noCommonAlgorithmText(std::string_view message, const Offer& offer) {
  constexpr std::string_view kMarker = "no match for method ";
  constexpr std::string_view kServer = ": server [";
  constexpr std::string_view kClient = "], client [";
  const std::size_t at = message.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(at + kMarker.size());
  const std::size_t serverAt = rest.find(kServer);
  if (serverAt == std::string_view::npos) return std::nullopt;
  const std::string_view description = rest.substr(0, serverAt);

  int index = -1;
  for (int i = 0; i < kKexListCount; ++i) {
    // The position in kListNames is also used as the KexList value below, so the table must keep
    // the order of that enum. "mac algo client->server" gives 4.
    if (kListNames[i].first == description) index = i;
  }
  if (index < 0) return std::nullopt;

  std::string_view peer = rest.substr(serverAt + kServer.size());
  const std::size_t end = peer.find(kClient);
  std::vector<std::string> peerNames;
  if (end != std::string_view::npos) {
    peerNames = splitNameList(peer.substr(0, end));
  } else {
    // Cut short: the last name may be incomplete.
    peerNames = splitNameList(peer);
    // Nothing marks the last name as complete, so it is dropped even if it happens to be whole:
    // "a,b,hmac-sh" leaves a and b.
    if (!peerNames.empty()) peerNames.pop_back();
  }
  return "ssh: no common algorithm for " + std::string(kListNames[index].second) +
         "; we offered: " + quotedList(offer.sent(static_cast<KexList>(index))) +
         ", peer offered: " + quotedList(peerNames);
}

// The codes are those of the SSH protocol's channel open failure. Others keep their number, so 7
// gives "unknown reason 7".
std::string rejectReason(std::uint32_t code) {
  switch (code) {
    case 1: return "administratively prohibited";
    case 2: return "connect failed";
    case 3: return "unknown channel type";
    case 4: return "resource shortage";
    default: return "unknown reason " + std::to_string(code);
  }
}

// For example, "Channel opening failure: channel 43 error (1) no shell" skips the channel number,
// reads code 1 and leaves "no shell", which gives "ssh: rejected: administratively prohibited
// (...)" with the quoted message inside the parentheses.
std::optional<std::string> channelRejectedText(std::string_view message) {
  constexpr std::string_view kMarker = "Channel opening failure: channel ";
  constexpr std::string_view kError = " error (";
  const std::size_t at = message.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(at + kMarker.size());
  const std::size_t open = rest.find(kError);
  if (open == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(open + kError.size());
  // The first closing parenthesis ends the code, so parentheses in the server's own message do no
  // harm.
  const std::size_t close = rest.find(')');
  long long code = 0;
  if (close == std::string_view::npos || !parseInt(rest.substr(0, close), code)) return std::nullopt;
  rest.remove_prefix(close + 1);
  if (rest.starts_with(' ')) rest.remove_prefix(1);
  return "ssh: rejected: " + rejectReason(static_cast<std::uint32_t>(code)) + " (" + quoted(rest) + ")";
}

std::string handshakeFailureText(const std::vector<std::string>& errors, std::string_view sessionError,
                                 bool versionReceived, const Offer& offer) {
  // These views point into the arguments, so whatever is returned must be copied into a string.
  // The session error goes last, which makes the first logged error the one the fallback at the
  // end reports.
  std::vector<std::string_view> messages(errors.begin(), errors.end());
  if (!sessionError.empty()) messages.push_back(sessionError);

  // A disconnect message or a failed negotiation is the cause whatever libssh reported after it.
  for (std::string_view m : messages) {
    if (auto text = disconnectText(m)) return *text;
  }
  // A second pass rather than a second test in the first loop: a disconnect in a later message
  // must win over a failed negotiation in an earlier one.
  for (std::string_view m : messages) {
    if (auto text = noCommonAlgorithmText(m, offer)) return *text;
  }
  // Before the server's version line has arrived, libssh's own wording is dropped: the result is
  // the overflow text or "EOF".
  if (!versionReceived) {
    for (std::string_view m : messages) {
      if (m.find("too large banner") != std::string_view::npos) return "ssh: overflow reading version string";
    }
    return "EOF";
  }
  if (messages.empty()) return "ssh: unknown failure";
  // The peer closed the connection in the middle of the exchange.
  if (messages.front() == "Socket error: disconnected") return "EOF";
  return std::string(messages.front());
}

// Names follow the table's order, not the bit values. Bits outside the table are left out, and a
// mask without known bits gives an empty string.
std::string methodNames(unsigned methods) {
  static constexpr std::array<std::pair<unsigned, std::string_view>, 5> kNames{{
      {SSH_AUTH_METHOD_PUBLICKEY, "publickey"},
      {SSH_AUTH_METHOD_PASSWORD, "password"},
      {SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive"},
      {SSH_AUTH_METHOD_HOSTBASED, "hostbased"},
      {SSH_AUTH_METHOD_GSSAPI_MIC, "gssapi-with-mic"},
  }};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((methods & bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Methods are separated by spaces, so none and password give "[none password]"; with no attempts
// the brackets are empty.
std::string attemptedMethodsText(const LoginAttempt& attempt) {
  std::string text = "ssh: unable to authenticate, attempted methods [";
  for (std::size_t i = 0; i < attempt.Attempted.size(); ++i) {
    if (i > 0) text += ' ';
    text += attempt.Attempted[i];
  }
  return text + "]";
}

std::string authFailureText(const LoginAttempt& attempt) {
  std::string text = attemptedMethodsText(attempt) + ", no supported methods remain";
  std::string tried;
  for (const std::string& method : attempt.Attempted) {
    // "none" presents no credential, so it is not listed as tried, although the bracketed list
    // still shows it.
    if (method == "none") continue;
    if (!tried.empty()) tried += ", ";
    tried += method;
  }
  // A server that takes passwords alone needs no more words than that.
  if ((attempt.Offered & ~static_cast<unsigned>(SSH_AUTH_METHOD_PASSWORD)) == 0 &&
      (attempt.Offered != 0 || !tried.empty())) {
    // Not reached when the server offered nothing and nothing but "none" was tried; that case gets
    // the longer text, with "no method" and "nothing".
    return text;
  }
  text += "; the server accepts " + (attempt.Offered == 0 ? std::string("no method") : methodNames(attempt.Offered));
  text += "; tried " + (tried.empty() ? std::string("nothing") : tried);
  // With only publickey offered, only "none" attempted and no key, the text ends "; the server
  // accepts publickey; tried nothing (no private key is configured)".
  if ((attempt.Offered & SSH_AUTH_METHOD_PUBLICKEY) != 0 && !attempt.HaveKey) text += " (no private key is configured)";
  return text;
}

}  // namespace ssh
