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
// During authentication libssh polls a socket that the server has closed (after its disconnect
// message) until the limit runs out, so each call waits briefly and is resumed while the
// connection is up.
constexpr long kAuthPollUsec = 100'000;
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
bool configure(ssh_session s, const HostPort& hp, std::uint16_t port, const ClientConfig& config,
               const Offer& offer) {
  const bool noConfig = false;
  const int no = 0;
  const int yes = 1;
  const unsigned int portValue = port;
  const long timeout = kNoTimeLimitSec;
  const std::uint64_t rekeyData = kRekeyDataBytes;
  const std::uint32_t rekeyTime = kRekeyTimeSec;
  // Neither ~/.ssh/config nor /etc/ssh/ssh_config may change what we set here. The host key is
  // checked by AcceptedKeys, and the host-key algorithms offered are those of the accepted keys,
  // so libssh reads no known_hosts file of its own; nor does it look up a home directory for a
  // ~/.ssh it never uses.
  return ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &noConfig) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_SSH_DIR, "/dev/null") == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_HOST, hp.Host.c_str()) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_PORT, &portValue) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_USER, config.User.c_str()) == SSH_OK &&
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
         ssh_options_set(s, SSH_OPTIONS_PUBKEY_AUTH, &no) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_KBDINT_AUTH, &no) == SSH_OK &&
         ssh_options_set(s, SSH_OPTIONS_GSSAPI_AUTH, &no) == SSH_OK;
}

// Runs one authentication call to its end. SSH_AUTH_AGAIN means only that the short poll ran
// out; the call is resumed while the connection is up.
template <class Call>
int authenticate(ssh_session s, Call call) {
  int rc;
  do {
    rc = call();
  } while (rc == SSH_AUTH_AGAIN && ssh_is_connected(s) != 0);
  return rc == SSH_AUTH_AGAIN ? SSH_AUTH_ERROR : rc;
}

}  // namespace

Result<Connection> Connection::dial(std::string_view address, const ClientConfig& config) {
  ensureLibssh();

  auto sock = dialTcp(address, config.TimeoutSec);
  if (!sock) return fail(sock.error());
  // dialTcp has accepted the address, so it splits and its port parses.
  const HostPort hp = *splitHostPort(address);
  const std::uint16_t port = *parsePort(hp.Port);

  auto accepted = AcceptedKeys::load(config.HostKeys, hp.Host, port, config.UseExtraKeys);
  if (!accepted) return handshakeFailed(accepted.error().Text);

  Offer offer = defaultOffer();
  // Negotiate a host-key type that we hold a key for; with none, the check below fails anyway.
  if (std::string algorithms = hostKeyAlgorithmsFor(accepted->keyTypes()); !algorithms.empty()) {
    offer.HostKeys = std::move(algorithms);
  }

  if (auto skipped = skipToVersionLine(sock->get(), kServerFirstWait); !skipped) {
    return handshakeFailed(skipped.error().Text);
  }

  SessionPtr session(ssh_new());
  if (!session) return handshakeFailed("ssh: cannot create a session");
  if (!configure(session.get(), hp, port, config, offer)) {
    return handshakeFailed("ssh: cannot configure session: " + libsshError(session.get()));
  }
  // libssh keeps only the low 16 bits of the descriptor.
  if (sock->get() > 0xFFFF) return handshakeFailed("ssh: socket descriptor out of range");
  const int fd = sock->get();
  if (ssh_options_set(session.get(), SSH_OPTIONS_FD, &fd) != SSH_OK) {
    return handshakeFailed("ssh: cannot configure session: " + libsshError(session.get()));
  }

  LogCapture log(session.get());
  // From here on the session owns the socket: ssh_free closes it.
  sock->release();
  read_ahead::adopt(fd);
  if (ssh_connect(session.get()) != SSH_OK) {
    const bool versionReceived = ssh_get_serverbanner(session.get()) != nullptr;
    return handshakeFailed(handshakeFailureText(log.errors(), libsshError(session.get()), versionReceived, offer));
  }

  // The server has proved that it holds this key; accept it before any password goes out.
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session.get(), &raw) != SSH_OK) {
    return handshakeFailed("ssh: no host key: " + libsshError(session.get()));
  }
  const KeyPtr serverKey(raw);
  if (auto ok = accepted->check(serverKey.get()); !ok) return handshakeFailed(ok.error().Text);

  ssh_session s = session.get();
  const long zero = 0;
  const long authPoll = kAuthPollUsec;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &zero);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &authPoll);
  const auto authError = [&] {
    return handshakeFailed(handshakeFailureText(log.errors(), libsshError(s), true, offer));
  };
  int rc = authenticate(s, [&] { return ssh_userauth_none(s, nullptr); });
  if (rc == SSH_AUTH_ERROR) return authError();
  if (rc != SSH_AUTH_SUCCESS) {
    if ((static_cast<unsigned>(ssh_userauth_list(s, nullptr)) & SSH_AUTH_METHOD_PASSWORD) == 0) {
      return handshakeFailed(authFailureText(false));
    }
    rc = authenticate(s, [&] { return ssh_userauth_password(s, nullptr, config.Password.c_str()); });
    if (rc == SSH_AUTH_ERROR) return authError();
    if (rc != SSH_AUTH_SUCCESS) return handshakeFailed(authFailureText(true));
  }
  const long noLimit = kNoTimeLimitSec;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &noLimit);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &zero);
  const std::chrono::seconds ioTimeout(std::max<std::int64_t>(config.IoTimeoutSec, 0));
  return Connection(std::move(session), std::move(offer), ioTimeout);
}

Result<Channel> Connection::openSubsystem(const std::string& subsystem) {
  if (!session_) return fail("ssh: connection closed", ErrorKind::ConnectionLost);
  ssh_session s = session_.get();
  LogCapture log(s);
  const auto lost = [&] {
    return fail(handshakeFailureText(log.errors(), libsshError(s), true, offer_), ErrorKind::ConnectionLost);
  };

  ChannelPtr raw(ssh_channel_new(s));
  if (!raw) return fail("ssh: cannot create a channel: " + libsshError(s));
  if (ssh_channel_open_session(raw.get()) != SSH_OK) {
    for (const std::string& m : log.errors()) {
      if (auto text = channelRejectedText(m)) return fail(std::move(*text));
    }
    if (auto text = channelRejectedText(libsshError(s))) return fail(std::move(*text));
    return lost();
  }
  Channel channel(s, std::move(raw), ioTimeout_);
  if (ssh_channel_request_subsystem(channel.channel_.get(), subsystem.c_str()) != SSH_OK) {
    if (ssh_is_connected(s) == 0) return lost();
    return fail("ssh: subsystem request failed");
  }
  return channel;
}

}  // namespace ssh
