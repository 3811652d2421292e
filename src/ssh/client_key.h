#pragma once

#include <memory>
#include <string>

#include <libssh/libssh.h>

#include "base/error.h"
#include "ssh/libssh_handles.h"

namespace ssh {

// The private key the service logs in with, read once and then shared by every connection.
// libssh only reads it to sign (OpenSSL keys may sign from several threads at once).
class ClientKey {
 public:
  // Reads the private key at keyPath (OpenSSH or PEM format; decrypted with passphrase when it
  // is encrypted) and, when certificatePath is not empty, the OpenSSH user certificate to present
  // with it. The error text says what is wrong with which file.
  static Result<std::shared_ptr<const ClientKey>> load(const std::string& keyPath, const std::string& passphrase,
                                                       const std::string& certificatePath);

  ClientKey(const ClientKey&) = delete;
  ClientKey& operator=(const ClientKey&) = delete;

  // The key with its certificate attached when there is one. Owned by this object.
  [[nodiscard]] ssh_key key() const { return key_.get(); }
  // "ssh-ed25519 key /path", with " and certificate /path" when there is one: for messages.
  [[nodiscard]] const std::string& description() const { return description_; }

 private:
  ClientKey(KeyPtr key, std::string description) : key_(std::move(key)), description_(std::move(description)) {}

  KeyPtr key_;
  std::string description_;
};

}  // namespace ssh
