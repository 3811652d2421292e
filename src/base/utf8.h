#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace utf8 {

// One step of a strict UTF-8 decoder. Length 0 means the byte at the position starts no valid
// sequence (overlong forms, surrogates, values above U+10FFFF and cut sequences included);
// the caller then treats that single byte as invalid and moves on by one.
struct Decoded {
  char32_t CodePoint = 0;
  std::size_t Length = 0;
};

Decoded decode(std::string_view text, std::size_t pos) noexcept;

}  // namespace utf8
