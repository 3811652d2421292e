#include "base/line_reader.h"

#include <algorithm>
#include <cstring>

namespace {

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

LineReader::LineReader(Read read) : read_(std::move(read)) {}

std::optional<std::string_view> LineReader::next() {
  while (!done_) {
    const std::string_view data(reinterpret_cast<const char*>(buf_.data()) + start_, end_ - start_);
    if (const auto lf = data.find('\n'); lf != std::string_view::npos) {
      start_ += lf + 1;
      return dropCR(data.substr(0, lf));
    }
    if (ended_) {
      done_ = true;
      cut_ = data.size() >= kMaxSize;
      if (data.empty() || cut_) return std::nullopt;
      start_ = end_;
      return dropCR(data);
    }
    // Make room: move what is left to the front, or grow when the buffer holds one partial line.
    if (start_ > 0 && (end_ == buf_.size() || start_ > buf_.size() / 2)) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= kMaxSize) {
        done_ = true;  // the line is too long: it and all after it are dropped
        cut_ = true;
        return std::nullopt;
      }
      buf_.resize(std::clamp(buf_.size() * 2, kStartSize, kMaxSize));
    }
    const std::size_t n = read_(std::span(buf_).subspan(end_), ended_);
    end_ += n;
    if (n == 0) ended_ = true;  // no progress counts as the end
  }
  return std::nullopt;
}
