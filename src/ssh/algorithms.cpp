#include "ssh/algorithms.h"

#include <algorithm>
#include <memory>

#include <libssh/libssh.h>

#include "base/quote.h"
#include "ssh/libssh_handles.h"
#include "ssh/libssh_log.h"

namespace ssh {

namespace {

// Debian's libssh 0.10 (OpenSSL) defaults for a client.
constexpr std::string_view kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group14-sha256";
constexpr std::string_view kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
    "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256";
constexpr std::string_view kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,"
    "aes256-ctr,aes192-ctr,aes128-ctr";
constexpr std::string_view kMacs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512";
constexpr std::string_view kCompression = "none";
// libssh appends these to the key-exchange list of a client's KEXINIT.
constexpr std::string_view kKexExtensions = "ext-info-c,kex-strict-c-v00@openssh.com";

// The key type a host-key algorithm presents.
std::string_view keyTypeOf(std::string_view algorithm) {
  if (algorithm == "rsa-sha2-512" || algorithm == "rsa-sha2-256") return "ssh-rsa";
  return algorithm;
}

}  // namespace

std::vector<std::string> splitNameList(std::string_view list) {
  std::vector<std::string> names;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    names.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return names;
}

std::vector<std::string> Offer::sent(KexList list) const {
  switch (list) {
    case kKexAlgorithms: {
      std::vector<std::string> names = splitNameList(KeyExchange);
      for (auto& n : splitNameList(kKexExtensions)) names.push_back(std::move(n));
      return names;
    }
    case kServerHostKey: return splitNameList(HostKeys);
    case kCipherClientToServer:
    case kCipherServerToClient: return splitNameList(Ciphers);
    case kMacClientToServer:
    case kMacServerToClient: return splitNameList(Macs);
    default: return splitNameList(Compression);
  }
}

Offer defaultOffer() {
  return Offer{std::string(kKeyExchange), std::string(kHostKeys), std::string(kCiphers),
               std::string(kMacs), std::string(kCompression)};
}

std::string hostKeyAlgorithmsFor(const std::vector<std::string>& keyTypes, std::string_view offered) {
  std::string out;
  for (const std::string& algorithm : splitNameList(offered)) {
    if (std::find(keyTypes.begin(), keyTypes.end(), keyTypeOf(algorithm)) == keyTypes.end()) continue;
    if (!out.empty()) out += ',';
    out += algorithm;
  }
  return out;
}

namespace {

std::string& listOf(Offer& offer, AlgorithmList list) {
  switch (list) {
    case AlgorithmList::KeyExchange: return offer.KeyExchange;
    case AlgorithmList::HostKeys: return offer.HostKeys;
    case AlgorithmList::Ciphers: return offer.Ciphers;
    default: return offer.Macs;
  }
}

ssh_options_e optionOf(AlgorithmList list) {
  switch (list) {
    case AlgorithmList::KeyExchange: return SSH_OPTIONS_KEY_EXCHANGE;
    case AlgorithmList::HostKeys: return SSH_OPTIONS_HOSTKEYS;
    case AlgorithmList::Ciphers: return SSH_OPTIONS_CIPHERS_C_S;
    default: return SSH_OPTIONS_HMAC_C_S;
  }
}

}  // namespace

Result<void> applyAlgorithmSetting(Offer& offer, AlgorithmList list, std::string_view setting) {
  const bool append = setting.starts_with('+');
  if (append) setting.remove_prefix(1);
  const std::vector<std::string> names = splitNameList(setting);
  if (names.empty() || setting.empty()) return fail("an empty list");

  ensureLibssh();
  // libssh drops names it does not know from a list without a word, so each is tried alone.
  const SessionPtr scratch(ssh_new());
  if (!scratch) return fail("cannot check the names");
  for (const std::string& name : names) {
    if (name.empty() || ssh_options_set(scratch.get(), optionOf(list), name.c_str()) != SSH_OK) {
      return fail("unknown algorithm " + quoted(name));
    }
  }

  std::string& current = listOf(offer, list);
  if (!append) {
    current.clear();
  }
  std::vector<std::string> have = splitNameList(current);
  for (const std::string& name : names) {
    if (std::find(have.begin(), have.end(), name) != have.end()) continue;
    if (!current.empty()) current += ',';
    current += name;
    have.push_back(name);
  }
  return {};
}

}  // namespace ssh
