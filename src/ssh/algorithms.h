#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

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

// The host-key algorithms that can present a key of the given types ("ssh-ed25519",
// "ssh-rsa", ...), in libssh's order of preference, comma-separated; empty when none can.
std::string hostKeyAlgorithmsFor(const std::vector<std::string>& keyTypes);

std::vector<std::string> splitNameList(std::string_view list);

}  // namespace ssh
