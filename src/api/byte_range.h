#pragma once

#include <cstdint>
#include <string_view>

// What a "Range" header asks of a representation of a given size.
struct RangeRequest {
  enum class Kind {
    Whole,          // no header, one that does not parse, or several ranges: send everything
    Part,           // one satisfiable range, First to Last inclusive, clamped to the size
    Unsatisfiable,  // one range that starts beyond the end, or a suffix of no bytes
  };
  Kind What = Kind::Whole;
  std::int64_t First = 0;
  std::int64_t Last = 0;

  [[nodiscard]] std::int64_t length() const { return Last - First + 1; }
};

// Reads "bytes=a-b", "bytes=a-" or "bytes=-n" against size.
RangeRequest parseRange(std::string_view header, std::int64_t size);
