#include "ssh/connection.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <libssh/libssh.h>

#include "ssh/address.h"
#include "ssh/dial.h"
#include "ssh/error_text.h"
#include "ssh/libssh_log.h"
#include "ssh/read_ahead.h"
#include "ssh/version_line.h"

namespace ssh {

namespace {

// libssh's time limit for every blocking call. Calls must not time out, and libssh multiplies
// this by 1000 into an int, so this is about the largest value that works (23 days).
constexpr long kNoTimeLimitSec = 2'000'000;
// After the key exchange libssh polls a socket that the server has closed (after its disconnect
// message) until the limit runs out, so each call of the set-up waits briefly and is resumed while
// the connection is up and the deadline allows.
constexpr std::chrono::milliseconds kSetupPoll{100};
// Rekey well before asyncssh does: it sends channel data after its own KEXINIT, which libssh
// refuses. Rekeys started by us work with every server we tried.
constexpr std::uint64_t kRekeyDataBytes = 256ull << 20;
constexpr std::uint32_t kRekeyTimeSec = 50 * 60;
// How long to wait for the server's first bytes before letting libssh speak first.
constexpr std::chrono::milliseconds kServerFirstWait{1000};

std::unexpected<Error> handshakeFailed(std::string_view cause) {
  return fail(Error(std::string(cause)).wrap("ssh: handshake failed"));
}

std::string libsshError(ssh_session s) {
  const char* text = ssh_get_error(s);
  return text != nullptr ? text : "";
}

// Sets every option we rely on; false when libssh refuses one.
bool configure(ssh_session s, const HostPort& hp, const DialSettings& settings, const Offer& offer) {
  const bool noConfig = false;
  const int no = 0;
  const int yes = 1;
  const unsigned int portValue = hp.Port;
  const long timeout = kNoTimeLimitSec;
  const std::uint64_t rekeyData = kRekeyDataBytes;
  const std::uint32_t rekeyTime = kRekeyTimeSec;
  const int pubkey = settings.Login.Key ? yes : no;
  // Neither ~/.ssh/config nor /etc/ssh/ssh_config may change what we set here. The host key is
  // checked by AcceptedKeys, and the host-key algorithms offered are those of the accepted keys,
  // so libssh reads no known_hosts file of its own; nor does it look up a home directory for a
  // ~/.ssh it never uses.
  return ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &noConfig) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_SSH_DIR, "/dev/null") == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_HOST, hp.Host.c_str()) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_PORT, &portValue) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_USER, settings.Login.User.c_str()) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, offer.KeyExchange.c_str()) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, offer.HostKeys.c_str()) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, offer.Ciphers.c_str()) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, offer.Ciphers.c_str()) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_HMAC_C_S, offer.Macs.c_str()) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_HMAC_S_C, offer.Macs.c_str()) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_COMPRESSION_C_S, offer.Compression.c_str()) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_COMPRESSION_S_C, offer.Compression.c_str()) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_REKEY_DATA, &rekeyData) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_REKEY_TIME, &rekeyTime) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_PASSWORD_AUTH, &yes) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_PUBKEY_AUTH, &pubkey) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_KBDINT_AUTH, &yes) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_GSSAPI_AUTH, &no) == SSH_OK;
}

// libssh's time limit for each blocking call: what is left of the deadline, or no limit.
void limitCalls(ssh_session s, std::chrono::milliseconds left) {
  // libssh reads a limit of zero as its own default of 10 s.
  left = std::max(left, std::chrono::milliseconds(1));
  const long sec = static_cast<long>(left.count() / 1000);
  const long usec = static_cast<long>(left.count() % 1000) * 1000;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

void noTimeLimit(ssh_session s) {
  const long noLimit = kNoTimeLimitSec;
  const long zero = 0;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &noLimit);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &zero);
}

// Runs a channel call that libssh may leave pending (SSH_AGAIN) after each short poll, until it
// ends, the connection goes or the deadline passes (then SSH_AGAIN).
template <class Call>
int untilDone(ssh_session s, const SetupDeadline& deadline, Call call) {
  int rc;
  do {
    rc = call();
  } while (rc == SSH_AGAIN && ssh_is_connected(s) != 0 && !deadline.passed());
  return rc;
}

}  // namespace

Result<Connection> Connection::dial(const DialSettings& settings, const SetupDeadline& deadline) {
  ensureLibssh();
  if (!settings.Login.KeyError.empty()) return fail("ssh: " + settings.Login.KeyError);

  auto hp = checkEndpoint(settings.Server);
  if (!hp) return fail(hp.error().wrap("dial tcp"));
  auto sock = dialTcp(*hp, deadline);
  if (!sock) return fail(sock.error());

  auto accepted = AcceptedKeys::load(settings.HostKeys, hp->Host, hp->Port, settings.UseExtraKeys);
  if (!accepted) return handshakeFailed(accepted.error().Text);

  Offer offer = settings.Algorithms;
  // Negotiate a host-key type that we hold a key for; with none, the check below fails anyway.
  if (std::string algorithms = hostKeyAlgorithmsFor(accepted->keyTypes(), offer.HostKeys); !algorithms.empty()) {
    offer.HostKeys = std::move(algorithms);
  }

  if (auto skipped = skipToVersionLine(sock->get(), kServerFirstWait, deadline); !skipped) {
    return handshakeFailed(skipped.error().Text);
  }

  SessionPtr session(ssh_new());
  if (!session) return handshakeFailed("ssh: cannot create a session");
  if (!configure(session.get(), *hp, settings, offer)) {
    return handshakeFailed("ssh: cannot configure session: " + libsshError(session.get()));
  }
  // libssh keeps only the low 16 bits of the descriptor.
  if (sock->get() > 0xFFFF) return handshakeFailed("ssh: socket descriptor out of range");
  const int fd = sock->get();
  if (ssh_options_set(session.get(), SSH_OPTIONS_FD, &fd) != SSH_OK) {
    return handshakeFailed("ssh: cannot configure session: " + libsshError(session.get()));
  }

  ssh_session s = session.get();
  LogCapture log(s);
  // From here on the session owns the socket: ssh_free closes it.
  sock->release();
  read_ahead::adopt(fd);
  if (deadline.at()) limitCalls(s, deadline.left(std::chrono::milliseconds(kNoTimeLimitSec * 1000)));
  if (ssh_connect(s) != SSH_OK) {
    const bool versionReceived = ssh_get_serverbanner(s) != nullptr;
    if (deadline.passed() && ssh_is_connected(s) != 0) {
      return handshakeFailed(deadline.silence(versionReceived ? "key exchange" : "the version exchange").Text);
    }
    return handshakeFailed(handshakeFailureText(log.errors(), libsshError(s), versionReceived, offer));
  }

  // The server has proved that it holds this key; accept it before any password goes out.
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(s, &raw) != SSH_OK) {
    return handshakeFailed("ssh: no host key: " + libsshError(s));
  }
  const KeyPtr serverKey(raw);
  if (auto ok = accepted->check(serverKey.get()); !ok) return handshakeFailed(ok.error().Text);

  // The set-up's remaining calls wait in short polls: a server that hung up after its disconnect
  // message, or the deadline, ends them.
  limitCalls(s, kSetupPoll);
  auto loggedIn = logIn(s, settings.Login, deadline,
                        [&] { return handshakeFailureText(log.errors(), libsshError(s), true, offer); });
  if (!loggedIn) return fail(loggedIn.error().wrap("ssh: handshake failed"));
  const std::chrono::seconds ioTimeout(std::max<std::int64_t>(settings.IoTimeoutSec, 0));
  return Connection(std::move(session), std::move(offer), ioTimeout);
}

Result<Channel> Connection::openSubsystem(const std::string& subsystem, const SetupDeadline& deadline) {
  if (!session_) return fail("ssh: connection closed", ErrorKind::ConnectionLost);
  ssh_session s = session_.get();
  LogCapture log(s);
  const auto lost = [&] {
    return fail(handshakeFailureText(log.errors(), libsshError(s), true, offer_), ErrorKind::ConnectionLost);
  };

  ChannelPtr raw(ssh_channel_new(s));
  if (!raw) return fail("ssh: cannot create a channel: " + libsshError(s));
  const int opened = untilDone(s, deadline, [&] { return ssh_channel_open_session(raw.get()); });
  if (opened == SSH_AGAIN && deadline.passed()) return fail(deadline.silence("the channel open"));
  if (opened != SSH_OK) {
    for (const std::string& m : log.errors()) {
      if (auto text = channelRejectedText(m)) return fail(std::move(*text));
    }
    if (auto text = channelRejectedText(libsshError(s))) return fail(std::move(*text));
    return lost();
  }
  Channel channel(s, std::move(raw), ioTimeout_);
  const int started =
      untilDone(s, deadline, [&] { return ssh_channel_request_subsystem(channel.channel_.get(), subsystem.c_str()); });
  if (started == SSH_AGAIN && deadline.passed()) return fail(deadline.silence("the subsystem request"));
  if (started != SSH_OK) {
    if (ssh_is_connected(s) == 0) return lost();
    return fail("ssh: subsystem request failed");
  }
  // Reads have their own limits from here on; the SFTP start still counts against the set-up.
  noTimeLimit(s);
  channel.boundSetup(deadline);
  return channel;
}

}  // namespace ssh
