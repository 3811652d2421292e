#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libssh/libssh.h>

#include "base/error.h"
#include "ssh/libssh_handles.h"

namespace ssh {

// Where the keys that the operator accepts for an address come from.
struct HostKeyPolicy {
  // OpenSSH known_hosts file (hashed names allowed); a missing file lists nothing.
  std::string KnownHostsFile;
  // Further keys for this address, "type base64 [comment]" separated by commas or line feeds.
  std::string ExtraKeys;
  // How the operator sets ExtraKeys, for error texts.
  std::string ExtraKeysName;
};

struct KeyText {
  std::string Type;
  std::string Base64;
};

// Splits a list of public keys ("ssh-ed25519 AAAA... [comment]") separated by commas or line
// feeds; blanks around items and empty items are ignored. An item without a key is an error.
Result<std::vector<KeyText>> parseKeyList(std::string_view text);

// The name under which known_hosts lists host:port: the host for port 22, "[host]:port"
// otherwise, the host lower-cased (a bare IPv6 literal, without brackets, as host).
std::string knownHostsName(std::string_view host, std::uint16_t port);

// The host keys accepted for one address.
class AcceptedKeys {
 public:
  // Reads the known_hosts entries for host:port and, when extra is true, the policy's ExtraKeys.
  // Fails when the file exists but cannot be read or an extra key cannot be parsed. The keys read
  // from a file are kept for the next call while the file stays the same (same inode, size and
  // times), so an unchanged file costs one stat.
  static Result<AcceptedKeys> load(const HostKeyPolicy& policy, std::string_view host, std::uint16_t port,
                                   bool extra);

  // Types of the accepted keys ("ssh-ed25519", "ssh-rsa", ...), without repeats.
  [[nodiscard]] std::vector<std::string> keyTypes() const;

  // Passes when key (algorithm and bytes) equals an accepted key. Otherwise the text names the
  // address and says whether no key was known or the known one differs, and how to add the key.
  [[nodiscard]] Result<void> check(ssh_key key) const;

 private:
  // Shared with the process's cache of known_hosts files, and only read.
  using SharedKey = std::shared_ptr<ssh_key_struct>;
  struct Entry {
    SharedKey Key;
    bool FromFile = false;
  };

  std::vector<Entry> keys_;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string file_;
  std::string extraName_;
};

}  // namespace ssh
