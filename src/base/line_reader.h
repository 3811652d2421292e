#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// Splits a byte stream into lines. A line ends at a line feed, and one carriage return before it
// is dropped; bytes after the last line feed form a last line. The buffer starts at 4096 bytes and
// doubles up to 65536 when a line does not fit; a line that does not fit even then (65536 bytes or
// more before its line feed, a carriage return counted) ends the reading, as does the end of the
// stream or a failed read.
class LineReader {
 public:
  // Fills as much of the span as it can; returns the count, and sets ended when the stream
  // ended or failed (the count still counts).
  using Read = std::function<std::size_t(std::span<std::byte> room, bool& ended)>;

  explicit LineReader(Read read);

  // The next line, valid until the next call; none when the reading has ended.
  std::optional<std::string_view> next();
  // The reading ended at a line too long to hold, not at the end of the stream.
  [[nodiscard]] bool cutAtLongLine() const { return cut_; }

  static constexpr std::size_t kStartSize = 4096;
  static constexpr std::size_t kMaxSize = 65536;

 private:
  Read read_;
  std::vector<std::byte> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;  // the stream has nothing more to give
  bool done_ = false;   // no further line will be returned
  bool cut_ = false;    // ended by a line of kMaxSize bytes or more
};
