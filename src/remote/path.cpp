#include "remote/path.h"

#include <algorithm>

namespace remotepath {
namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// path starts with prefix ('\' in prefix matches either separator, letters match in either
// case) and ends there or continues with a separator.
bool hasPrefixFold(std::string_view path, std::string_view prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (prefix[i] == '\\' ? !isSep(path[i]) : upper(prefix[i]) != upper(path[i])) return false;
  }
  return path.size() == prefix.size() || isSep(path[prefix.size()]);
}

// Runs over the host and share after a network prefix: up to the second separator from start.
std::size_t uncLen(std::string_view path, std::size_t start) {
  int count = 0;
  for (std::size_t i = start; i < path.size(); ++i) {
    if (isSep(path[i]) && ++count == 2) return i;
  }
  return path.size();
}

// The cleaned text, written over the input's own bytes until it first differs from them; the
// final touch for relative paths needs to know whether anything was rewritten.
class CleanBuffer {
 public:
  explicit CleanBuffer(std::string_view rest) : rest_(rest) {}

  void append(char c) {
    if (!diverged_ && len_ < rest_.size() && rest_[len_] == c) {
      ++len_;
      return;
    }
    if (!diverged_) {
      buf_.assign(rest_.substr(0, len_));
      diverged_ = true;
    }
    buf_.resize(len_);
    buf_ += c;
    ++len_;
  }
  char at(std::size_t i) const { return diverged_ ? buf_[i] : rest_[i]; }
  std::size_t size() const { return len_; }
  void truncate(std::size_t n) { len_ = n; }
  bool diverged() const { return diverged_; }
  std::string_view view() const { return (diverged_ ? std::string_view(buf_) : rest_).substr(0, len_); }

 private:
  std::string_view rest_;
  std::string buf_;
  std::size_t len_ = 0;
  bool diverged_ = false;
};

void toBackslash(std::string& s) { std::replace(s.begin(), s.end(), '/', '\\'); }

}  // namespace

std::size_t volumeNameLen(std::string_view path) {
  const std::size_t n = path.size();
  if (n >= 2 && path[1] == ':') return 2;  // drive designator; any first byte counts
  if (n == 0 || !isSep(path[0])) return 0;
  if (hasPrefixFold(path, "\\\\.\\UNC")) return uncLen(path, 8);
  if (hasPrefixFold(path, "\\\\.") || hasPrefixFold(path, "\\\\?") || hasPrefixFold(path, "\\??")) {
    if (n == 3) return 3;
    // The device prefix takes the element after it along.
    const std::size_t sep = std::find_if(path.begin() + 4, path.end(), isSep) - path.begin();
    return sep;
  }
  if (n >= 2 && isSep(path[1])) return uncLen(path, 2);
  return 0;
}

std::string base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  path.remove_prefix(volumeNameLen(path));
  const auto last = std::find_if(path.rbegin(), path.rend(), isSep);
  path.remove_prefix(static_cast<std::size_t>(path.rend() - last));
  if (path.empty()) return "\\";
  return std::string(path);
}

std::string clean(std::string_view path) {
  const std::size_t volLen = volumeNameLen(path);
  const std::string_view rest = path.substr(volLen);
  if (rest.empty()) {
    std::string out(path);
    if (volLen > 1 && isSep(path[0]) && isSep(path[1])) {
      toBackslash(out);  // a network prefix on its own stays as it is
    } else {
      out += '.';
    }
    return out;
  }

  const bool rooted = isSep(rest[0]);
  const std::size_t n = rest.size();
  CleanBuffer out(rest);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // output before this index is root or ".." that must stay
  if (rooted) {
    out.append('\\');
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSep(rest[r])) {
      ++r;
    } else if (rest[r] == '.' && (r + 1 == n || isSep(rest[r + 1]))) {
      ++r;
    } else if (rest[r] == '.' && rest[r + 1] == '.' && (r + 2 == n || isSep(rest[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && !isSep(out.at(w))) --w;
        out.truncate(w);
      } else if (!rooted) {
        if (out.size() > 0) out.append('\\');
        out.append('.');
        out.append('.');
        dotdot = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1 : 0)) out.append('\\');
      for (; r < n && !isSep(rest[r]); ++r) out.append(rest[r]);
    }
  }
  if (out.size() == 0) out.append('.');

  std::string cleaned(out.view());
  // A rewritten relative result must not start to read as a drive or a device path.
  if (volLen == 0 && out.diverged()) {
    const auto firstEnd = std::find_if(cleaned.begin(), cleaned.end(), isSep);
    if (std::find(cleaned.begin(), firstEnd, ':') != firstEnd) {
      cleaned.insert(0, ".\\");
    } else if (cleaned.size() >= 3 && isSep(cleaned[0]) && cleaned[1] == '?' && cleaned[2] == '?') {
      cleaned.insert(0, "\\.");
    }
  }
  std::string result(path.substr(0, volLen));
  result += cleaned;
  toBackslash(result);
  return result;
}

std::string join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return name.empty() ? std::string() : clean(name);
  std::string joined(dir);
  if (isSep(dir.back())) {
    while (!name.empty() && isSep(name.front())) name.remove_prefix(1);
    // "\" + "??" would otherwise form the device prefix "\??\".
    if (dir.size() == 1 && name.starts_with("??") && (name.size() == 2 || isSep(name[2]))) joined += ".\\";
  } else if (dir.back() != ':') {
    joined += '\\';  // after "C:" the name stays relative to that drive's directory
  }
  joined += name;
  return clean(joined);
}

Joiner::Joiner(std::string_view dir) : dir_(dir), cleanDir_(clean(dir)) {
  plainDir_ = volumeNameLen(cleanDir_) == 0 && cleanDir_.find_first_of(":?") == std::string::npos;
}

std::string Joiner::join(std::string_view name) const {
  const bool plainName = !name.empty() && name != "." && name != ".." &&
                         name.find_first_of("/\\:?") == std::string_view::npos;
  if (!plainDir_ || !plainName) return remotepath::join(dir_, name);
  if (cleanDir_ == ".") return std::string(name);
  std::string out;
  out.reserve(cleanDir_.size() + 1 + name.size());
  out += cleanDir_;
  if (cleanDir_ != "\\") out += '\\';
  out += name;
  return out;
}

std::string toSlash(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string takeLastElement(std::string&& path) {
  if (!path.empty() && path.find('/') == std::string::npos) return std::move(path);
  return lastElement(path);
}

std::string lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

}  // namespace remotepath
