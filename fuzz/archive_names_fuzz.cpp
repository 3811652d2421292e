// The input describes a walked tree: the first byte picks the longest path the archive holds
// (none, zip's 65,535, or a few bytes) and whether links are kept; then, folder after folder in
// the order they were found, a count of children and for each a kind, a name (its length, then
// its bytes; a length byte of 0xF0 or more makes a long name of many KB) and, for a link, whether
// its target could be read.
//
// Checked on planArchive: every entry's path is relative, has no empty, "." or ".." element, no
// NUL and no backslash, and fits the longest path; each folder's entries come after the folder;
// exactly the entries whose every name on the way is one plain element, whose path fits, and
// that are files, folders, or links kept with a target, are in the plan; and every other entry
// whose folder is in the plan (links left out with links off aside) is named in a note that
// starts with its path.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/archive_plan.h"
#include "fuzz_check.h"

namespace {

using fuzz::require;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool empty() const { return at_ >= size_; }
  std::string bytes(std::size_t n) {
    std::string out;
    while (n-- > 0 && !empty()) out += static_cast<char>(byte());
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The rule as the harness reads it, written apart from the code under test.
bool plainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

struct Expected {
  std::string Path;
  bool In = false;     // must be in the plan
  bool Named = false;  // must be named in a note
};

constexpr std::size_t kMaxFolders = 48;
constexpr std::size_t kMaxChildren = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t head = in.byte();
  const bool withLinks = (head & 0x80) != 0;
  const std::size_t limits[] = {SIZE_MAX, 65535, 1, 8, 20, 64, 300, 70000};
  const std::size_t maxPath = limits[head & 7];

  FolderTree tree;
  tree.Folders.resize(1);
  std::vector<std::string> folderPaths{""};  // the harness's own path of each folder
  std::vector<bool> folderIn{true};          // the folder is in the plan (the walked one counts as in)
  std::vector<Expected> expected;
  for (std::size_t f = 0; f < tree.Folders.size() && !in.empty(); ++f) {
    const std::size_t count = in.byte() % (kMaxChildren + 1);
    for (std::size_t k = 0; k < count && !in.empty(); ++k) {
      const std::uint8_t kind = in.byte() % 4;
      const std::uint8_t length = in.byte();
      std::string name = length >= 0xF0 ? std::string((length - 0xEF) * 9000, 'n') + in.bytes(4)
                                        : in.bytes(length % 24);
      WalkedChild child;
      child.Entry.Name = name;
      child.Entry.HasPermissions = true;
      child.Entry.Permissions = kind == 0 ? 0100644 : kind == 1 ? 040755 : kind == 2 ? 0120777 : 0020644;
      const bool targetRead = kind == 2 && (in.byte() & 1) != 0;
      if (kind == 2) child.Target = targetRead ? Result<std::string>("t") : fail("no target");

      const std::string path = folderPaths[f].empty() ? name : folderPaths[f] + "/" + name;
      const bool fits = plainName(name) && path.size() <= maxPath;
      Expected e{.Path = path};
      if (kind == 2 && !withLinks) {
        // left out without a note
      } else {
        e.In = folderIn[f] && fits && kind != 3 && (kind != 2 || targetRead);
        e.Named = folderIn[f] && !e.In;
      }
      if (kind == 1 && tree.Folders.size() < kMaxFolders) {
        child.Folder = tree.Folders.size();
        tree.Folders.push_back(WalkedFolder{.Parent = f, .Slot = tree.Folders[f].Children.size(),
                                            .PathBytes = path.size(), .Depth = tree.Folders[f].Depth + 1,
                                            .Children = {}});
        folderPaths.push_back(path);
        folderIn.push_back(e.In);
      }
      expected.push_back(std::move(e));
      tree.Folders[f].Children.push_back(std::move(child));
    }
  }

  const ArchivePlan plan = planArchive(std::move(tree), withLinks, maxPath);

  std::set<std::string> folders;
  std::multiset<std::string> planned;
  for (std::size_t i = 0; i < plan.Entries.size(); ++i) {
    const std::string path = plan.path(i);
    const std::size_t parent = plan.Entries[i].Parent;
    require(parent == ArchiveEntry::kTopLevel ||
                (parent < i && plan.Entries[parent].What == ArchiveEntry::Kind::Folder),
            "an entry's folder is an entry before it");
    require(!path.empty() && path.front() != '/', "an entry's path is relative");
    require(path.size() <= maxPath, "an entry's path fits the archive");
    require(path.find('\0') == std::string::npos, "no NUL in a path");
    require(path.find('\\') == std::string::npos, "no backslash in a path");
    for (std::string_view element : elements(path)) {
      require(!element.empty() && element != "." && element != "..", "every element is a plain name");
    }
    if (const auto slash = path.rfind('/'); slash != std::string::npos) {
      require(folders.contains(path.substr(0, slash)), "an entry comes after its folder");
    }
    if (plan.Entries[i].What == ArchiveEntry::Kind::Folder) folders.insert(path);
    planned.insert(path);
  }
  std::multiset<std::string> want;
  for (const Expected& e : expected) {
    if (e.In) want.insert(e.Path);
  }
  require(planned == want, "exactly the entries that fit are in the plan");
  for (const Expected& e : expected) {
    if (!e.Named) continue;
    bool named = false;
    for (const std::string& note : plan.Notes) {
      if (note.size() > e.Path.size() && note.starts_with(e.Path) && note[e.Path.size()] == ':') named = true;
    }
    require(named, "an entry left out is named in a note");
  }
  return 0;
}
