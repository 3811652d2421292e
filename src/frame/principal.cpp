#include "frame/principal.h"

#include <algorithm>
#include <array>

namespace {

struct RightText {
  Right Which;
  std::string_view Name;
  std::string_view Deed;
};

constexpr std::array kRights = {
    RightText{Right::Read, "read", "read files"},
    RightText{Right::Archive, "archive", "make archives"},
    RightText{Right::Link, "link", "make signed links"},
    RightText{Right::Test, "test", "run the connection test"},
    RightText{Right::TestOverrides, "test-overrides", "choose the connection test's server or login"},
    RightText{Right::Write, "write", "write"},
};

const RightText& textOf(Right right) { return kRights[static_cast<std::size_t>(right)]; }

}  // namespace

std::string_view rightName(Right right) { return textOf(right).Name; }
std::string_view rightDeed(Right right) { return textOf(right).Deed; }

std::optional<Right> rightNamed(std::string_view name) {
  for (const RightText& r : kRights) {
    if (r.Name == name) return r.Which;
  }
  return std::nullopt;
}

std::vector<std::string> RightSet::names() const {
  std::vector<std::string> out;
  for (const RightText& r : kRights) {
    if (has(r.Which)) out.emplace_back(r.Name);
  }
  std::ranges::sort(out);
  return out;
}
