#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Lexical rules for the path texts the service derives from remote paths. They follow Windows
// path syntax whatever the server uses: '/' and '\' both separate, and a volume prefix
// (drive "C:", "\\host\share", "\\.\dev", "\\?\x", "\??\x") is never cleaned away.
// Pure functions of their input; no character decoding.
namespace remotepath {

// Length of the volume prefix at the start of path, 0 when there is none.
std::size_t volumeNameLen(std::string_view path);
// The last element; "." for empty text, "\" when only separators or a volume prefix remain.
std::string base(std::string_view path);
// The shortest equivalent path by pure text rules, in backslash form.
std::string clean(std::string_view path);
// dir and name joined with one separator, then cleaned; "" when both are empty.
std::string join(std::string_view dir, std::string_view name);
// join(dir, name) for many names in one directory: the directory is cleaned once, and a name
// that is one plain element (no separator, ':' or '?', not "." or "..") is appended to it
// without cleaning the whole path again. Other names, and directories whose cleaned form holds
// a volume, ':' or '?', take join itself.
class Joiner {
 public:
  explicit Joiner(std::string_view dir);
  [[nodiscard]] std::string join(std::string_view name) const;

 private:
  std::string dir_;
  std::string cleanDir_;
  bool plainDir_ = false;  // appending a plain name to cleanDir_ is what join would give
};

// Every '\' replaced by '/'.
std::string toSlash(std::string path);

// The last '/'-separated element, for names of entries: trailing '/' removed, "." for empty
// text, "/" for text made only of '/'. Unlike base, '\' is an ordinary byte here.
std::string lastElement(std::string_view path);
// lastElement, reusing path's own storage when it is its own last element.
std::string takeLastElement(std::string&& path);

}  // namespace remotepath
