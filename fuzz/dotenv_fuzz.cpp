// The input is the contents of a .env file, read by loadEnvSimple from an in-memory file of
// this process. The environment is restored after every run, so runs do not see each other.
//
// Checked: a variable that was set and not empty keeps its value and none disappears; every
// variable the file set has a name without blanks at its ends or a leading '#', and a value
// without a line feed or a quote at either end; reading the same file a second time changes
// nothing.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "frame/dot_env.h"
#include "fuzz_check.h"

extern char** environ;

namespace {

using fuzz::require;

int memFd = -1;
std::string memPath;

// The environment as its entry pointers, sorted. setenv puts a new "NAME=value" string in place
// of the old and leaves every other entry alone, so comparing pointers finds what changed
// without comparing every string on every run.
using Entries = std::vector<const char*>;

Entries entries() {
  Entries e;
  for (char** p = environ; *p != nullptr; ++p) e.push_back(*p);
  std::sort(e.begin(), e.end());
  return e;
}

Entries minus(const Entries& a, const Entries& b) {
  Entries out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }
std::string_view valueOf(std::string_view entry) {
  const auto eq = entry.find('=');
  return eq == std::string_view::npos ? std::string_view() : entry.substr(eq + 1);
}

std::vector<std::string> texts(const Entries& e) {
  std::vector<std::string> out(e.begin(), e.end());
  std::sort(out.begin(), out.end());
  return out;
}

bool blankAt(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool quote(char c) { return c == '"' || c == '\''; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  memFd = ::memfd_create("dotenv-fuzz", 0);
  require(memFd >= 0, "memfd_create");
  memPath = "/proc/self/fd/" + std::to_string(memFd);
  // One variable that must survive any file, and one empty one that a file may fill in.
  ::setenv("VT_FUZZ_KEEP", "kept", 1);
  ::setenv("VT_FUZZ_EMPTY", "", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  require(::ftruncate(memFd, 0) == 0, "ftruncate");
  if (size > 0) require(::pwrite(memFd, data, size, 0) == static_cast<ssize_t>(size), "pwrite");

  const Entries before = entries();
  loadEnvSimple(memPath);
  const Entries after = entries();

  const Entries added = minus(after, before);
  const Entries replaced = minus(before, after);
  for (const std::string_view old : replaced) {
    const auto now = std::ranges::find_if(added, [&](std::string_view e) { return nameOf(e) == nameOf(old); });
    require(now != added.end(), "no variable is removed");
    require(valueOf(old).empty(), "a set, non-empty variable keeps its value");
  }
  for (const std::string_view entry : added) {
    const std::string_view name = nameOf(entry);
    const std::string_view value = valueOf(entry);
    require(!name.empty() && !blankAt(name.front()) && !blankAt(name.back()), "name trimmed");
    require(name.front() != '#', "a comment sets nothing");
    require(value.find('\n') == std::string_view::npos, "a value is one line");
    require(value.empty() || (!quote(value.front()) && !quote(value.back())), "value unquoted");
  }

  loadEnvSimple(memPath);
  const Entries again = entries();
  require(again == after || texts(again) == texts(after), "reading the file again changes nothing");

  for (const std::string_view entry : minus(again, before)) ::unsetenv(std::string(nameOf(entry)).c_str());
  for (const std::string_view old : replaced) {
    ::setenv(std::string(nameOf(old)).c_str(), std::string(valueOf(old)).c_str(), 1);
  }
  return 0;
}
