#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ssh {

// The name-lists of a key-exchange offer, in the order of SSH_MSG_KEXINIT.
enum KexList : int {
  kKexAlgorithms = 0,
  kServerHostKey,
  kCipherClientToServer,
  kCipherServerToClient,
  kMacClientToServer,
  kMacServerToClient,
  kCompressionClientToServer,
  kCompressionServerToClient,
  kKexListCount
};

// What we set in libssh for one connection, comma-separated as libssh takes them.
struct Offer {
  std::string KeyExchange;
  std::string HostKeys;
  std::string Ciphers;
  std::string Macs;
  std::string Compression;

  // The names of one list as they go out in our KEXINIT (libssh adds its extension markers to
  // the key-exchange list).
  [[nodiscard]] std::vector<std::string> sent(KexList list) const;
};

// libssh's defaults with the AES-GCM ciphers moved first and chacha20-poly1305 next: they cost
// the least CPU per byte. HostKeys is libssh's default list of plain host-key algorithms.
Offer defaultOffer();

// The algorithms of offered (a comma-separated host-key list, in order of preference) that can
// present a key of the given types ("ssh-ed25519", "ssh-rsa", ...); empty when none can.
std::string hostKeyAlgorithmsFor(const std::vector<std::string>& keyTypes, std::string_view offered);

// The lists an operator may change.
enum class AlgorithmList { KeyExchange, HostKeys, Ciphers, Macs };

// Applies an operator's setting, in OpenSSH's syntax, to one list of offer: "+a,b" appends the
// names not yet in it, any other text replaces it. Every name must be one that libssh supports
// for that list (older ones such as diffie-hellman-group14-sha1, ssh-rsa or hmac-sha1 included);
// the error names the first one it does not know, and offer is then left as it was.
Result<void> applyAlgorithmSetting(Offer& offer, AlgorithmList list, std::string_view setting);

std::vector<std::string> splitNameList(std::string_view list);

}  // namespace ssh
