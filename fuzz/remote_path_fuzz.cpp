// The input is a path text, or "dir\nname" for join: the first line is the directory and the
// rest the name. Every path rule runs on the whole input and on both parts.
//
// Checked: clean is never empty and keeps the volume prefix; where no volume prefix is involved
// (a bare prefix is kept as it stands with a "." after it, and a rooted result may start to read
// as a drive, both by the path rules) it is also idempotent, in backslash form, keeps the volume prefix, and
// leaves no empty, "." or ".." element where it could have removed one ("." only as the guard in
// front of a first element that would read as a drive or device, ".." only leading a relative
// path); join gives a clean path; base and lastElement are never empty and hold one element;
// toSlash leaves no backslash and keeps the length.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "remote/path.h"

namespace {

using fuzz::require;

std::string backslashed(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = c == '/' ? '\\' : c;
  return out;
}

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto sep = s.find('\\');
    out.push_back(s.substr(0, sep));
    if (sep == std::string_view::npos) return out;
    s.remove_prefix(sep + 1);
  }
}

void checkClean(std::string_view x) {
  const std::string c = remotepath::clean(x);
  require(!c.empty(), "clean is never empty");
  const std::size_t vol = remotepath::volumeNameLen(x);
  if (vol == x.size()) return;  // a bare prefix is kept as it stands, with a "." after it
  require(c.starts_with(backslashed(x.substr(0, vol))), "the volume prefix is kept");
  if (vol != 0 || remotepath::volumeNameLen(c) != 0) return;
  require(remotepath::clean(c) == c, "clean is idempotent");
  require(c.find('/') == std::string::npos, "clean gives backslash form");

  const std::string_view rest = std::string_view(c).substr(vol);
  if (rest.empty() || rest == ".") return;
  const bool rooted = rest.front() == '\\';
  auto elems = split(rooted ? rest.substr(1) : rest);
  if (rooted && elems.size() == 1 && elems[0].empty()) return;  // the root alone
  bool leading = true;
  for (std::size_t i = 0; i < elems.size(); ++i) {
    const std::string_view e = elems[i];
    require(!e.empty(), "no empty element");
    if (e == "..") {
      require(!rooted && leading, "'..' only leads a relative path");
      continue;
    }
    leading = false;
    if (e == ".") {
      require(vol == 0 && i == 0 && elems.size() > 1, "'.' only as the guard of the first element");
    }
  }
}

void checkOne(std::string_view x) {
  checkClean(x);

  const std::string b = remotepath::base(x);
  require(!b.empty(), "base is never empty");
  require(b == "\\" || b.find_first_of("/\\") == std::string::npos, "base is one element");

  const std::string last = remotepath::lastElement(x);
  require(!last.empty(), "lastElement is never empty");
  require(last == "/" || last.find('/') == std::string::npos, "lastElement is one element");
  require(remotepath::lastElement(last) == last, "lastElement is idempotent");

  const std::string slashed = remotepath::toSlash(std::string(x));
  require(slashed.size() == x.size() && slashed.find('\\') == std::string::npos, "toSlash");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view dir = input.substr(0, nl);
  const std::string_view name = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  checkOne(input);
  if (nl != std::string_view::npos) {
    checkOne(dir);
    checkOne(name);
  }
  const std::string joined = remotepath::join(dir, name);
  if (dir.empty() && name.empty()) {
    require(joined.empty(), "joining nothing gives nothing");
  } else if (remotepath::volumeNameLen(dir) == 0 && remotepath::volumeNameLen(name) == 0 &&
             remotepath::volumeNameLen(joined) == 0) {
    require(remotepath::clean(joined) == joined, "join gives a clean path");
  }
  return 0;
}
