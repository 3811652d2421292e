#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

// Self-signed certificates made in memory for the TLS units' tests, and a folder to write them to.
namespace test_certificates {

struct Pair {
  std::string Cert;  // PEM
  std::string Key;   // PEM, unencrypted unless made with a passphrase
};

inline std::string pemOf(const std::function<int(BIO*)>& write) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (write(bio.get()) != 1) throw std::runtime_error("PEM write failed");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// A P-256 key and a certificate for "localhost" with serial; with a passphrase the key is written
// encrypted under it.
inline Pair makePair(long serial, const std::string& passphrase = {}) {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), name);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  Pair pair;
  pair.Cert = pemOf([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  pair.Key = pemOf([&](BIO* b) {
    if (passphrase.empty()) return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    return PEM_write_bio_PKCS8PrivateKey(b, key.get(), EVP_aes_128_cbc(), passphrase.data(),
                                         static_cast<int>(passphrase.size()), nullptr, nullptr);
  });
  return pair;
}

// A folder of its own under the temporary folder, removed with everything in it.
struct Folder {
  Folder()
      : Path(std::filesystem::temp_directory_path() /
             ("tls_test." + std::to_string(::getpid()) + "." + std::to_string(made++))) {
    std::filesystem::create_directories(Path);
  }
  ~Folder() { std::filesystem::remove_all(Path); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Writes text to name through a new file renamed into place (as certbot switches its links),
  // with mode; returns the path.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) const {
    const auto staged = Path / (name + ".new");
    std::ofstream(staged, std::ios::binary | std::ios::trunc) << text;
    ::chmod(staged.c_str(), mode);
    std::filesystem::rename(staged, Path / name);
    return (Path / name).string();
  }

  static inline int made = 0;
  std::filesystem::path Path;
};

}  // namespace test_certificates
