#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Resumable uploads keep no state in the service: what an upload needs beyond its partial file
// on the SFTP server travels in its URL, signed, so that any instance with the same secret
// continues it and a restart loses nothing.
namespace uploads {

// One upload in progress, as its URL carries it.
struct UploadToken {
  std::string Id;            // 16 lower-case hex digits: the id in the temporary file's name
  std::string Path;          // the target as the client named it
  std::uint64_t Length = 0;  // the upload's whole length in bytes
  std::string Principal;     // the name of the key that began it: only that key goes on with it
  std::int64_t Expires = 0;  // UNIX seconds; from then on the upload is gone
  bool operator==(const UploadToken&) const = default;
};

enum class TokenState { Valid, Expired, Invalid };

struct OpenedToken {
  TokenState State = TokenState::Invalid;
  UploadToken Token;  // what the token says, when it is Valid or Expired
};

// Seals and opens upload tokens: base64url of the fields, '.', base64url of their HMAC-SHA256.
// The tokens tell whoever holds one the path and the key's name; they hide nothing, they only
// cannot be changed or made without the secret.
class UploadTokens {
 public:
  // secret: LINK_SECRET; empty: a random secret of this process, so that its uploads continue
  // only on it. lifetimeSec: how long an upload may take from its start (UPLOAD_EXPIRES_SEC).
  UploadTokens(std::string_view secret, std::int64_t lifetimeSec);

  [[nodiscard]] std::int64_t lifetimeSec() const { return lifetimeSec_; }
  // The secret came from the settings: other instances given the same one continue uploads.
  [[nodiscard]] bool shared() const { return shared_; }

  [[nodiscard]] std::string seal(const UploadToken& token) const;
  // What text says at now (UNIX seconds): Invalid unless it is a token this secret sealed
  // (compared in constant time) with well-formed fields, else Expired from its expiry on.
  [[nodiscard]] OpenedToken open(std::string_view text, std::int64_t now) const;

 private:
  std::string key_;
  std::int64_t lifetimeSec_;
  bool shared_;
};

}  // namespace uploads
