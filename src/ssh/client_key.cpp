/*
 * Loads a private key file, and a certificate file when one is named, into a single shared
 * ClientKey. Each file is first opened by unreadable, so a missing file or a permission problem is
 * reported in the system's words; only then does libssh parse it, and a failure there gets a text
 * about format or passphrase. The object is built last, so an error at any step leaves no
 * half-loaded key behind.
 */
#include "ssh/client_key.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ssh/libssh_log.h"

namespace ssh {

namespace {

// Why a file cannot be opened, in the system's words; empty when it can.
std::string unreadable(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::strerror(errno);
  std::fclose(f);
  return "";
}

// libssh returns null for a type it has no name for, and a std::string must not be built from
// null.
std::string typeName(ssh_key key) {
  const char* name = ssh_key_type_to_char(ssh_key_type(key));
  return name != nullptr ? name : "unknown";
}

}  // namespace

Result<std::shared_ptr<const ClientKey>> ClientKey::load(const std::string& keyPath, const std::string& passphrase,
                                                         const std::string& certificatePath) {
  ensureLibssh();
  const auto keyError = [&](const std::string& why) { return fail("private key " + keyPath + " cannot be used: " + why); };
  if (std::string why = unreadable(keyPath); !why.empty()) return keyError(why);

  ssh_key raw = nullptr;
  // No prompt: an encrypted key without a passphrase fails instead of asking on a terminal.
  if (ssh_pki_import_privkey_file(keyPath.c_str(), passphrase.empty() ? nullptr : passphrase.c_str(), nullptr,
                                  nullptr, &raw) != SSH_OK) {
    // The result code alone does not separate a bad format from a failed decryption, so the text
    // names both causes and depends on whether a passphrase was given.
    return keyError(passphrase.empty()
                        ? "it is not a private key in OpenSSH or PEM format, or it is encrypted and no passphrase is set"
                        : "the passphrase is wrong, or it is not a private key in OpenSSH or PEM format");
  }
  // Owned from here on, so the early returns of the certificate branch free the key.
  KeyPtr key(raw);
  std::string description = typeName(key.get()) + " key " + keyPath;

  if (!certificatePath.empty()) {
    const auto certError = [&](const std::string& why) {
      return fail("certificate " + certificatePath + " cannot be used: " + why);
    };
    if (std::string why = unreadable(certificatePath); !why.empty()) return certError(why);
    ssh_key rawCert = nullptr;
    if (ssh_pki_import_cert_file(certificatePath.c_str(), &rawCert) != SSH_OK) {
      return certError("it is not an OpenSSH certificate");
    }
    // Needed only while its contents are copied into the key; freed at the end of this block.
    const KeyPtr cert(rawCert);
    if (ssh_pki_copy_cert_to_privkey(cert.get(), key.get()) != SSH_OK) {
      return certError("it cannot be attached to the key");
    }
    description += " and certificate " + certificatePath;
  }
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<const ClientKey>(new ClientKey(std::move(key), std::move(description)));
}

}  // namespace ssh
