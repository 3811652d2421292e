#include "api/upload_body.h"

#include <string>

sftp::Input uploadInput(const http::Request& r, std::uint64_t limit, std::optional<Error>& failure) {
  return [&r, limit, &failure](std::span<std::byte> out) -> Result<std::size_t> {
    if (r.Body == nullptr) return 0;
    auto n = r.Body->read(out);
    if (!n) {
      failure = n.error();
      return n;
    }
    if (limit > 0 && r.Body->received() > limit) {
      failure = Error("The upload has more than the " + std::to_string(limit) +
                      " bytes one upload may have (UPLOAD_MAX_BYTES)");
      return fail(*failure);
    }
    return n;
  };
}
