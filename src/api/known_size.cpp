#include "api/known_size.h"

std::optional<std::int64_t> knownSize(const remote::Entry& e) {
  // Entry::Size holds the attribute taken as signed: from 2^63 on it is negative.
  if (!e.HasSize || e.Size < 0) return std::nullopt;
  return e.Size;
}
