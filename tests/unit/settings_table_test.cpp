#include "frame/settings_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <type_traits>

#include "frame/setting_value.h"

namespace {

std::string sourceFile(const std::string& relative) {
  std::ifstream in(std::string(VANTOREL_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(in) << relative;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

std::string withoutBackticks(std::string s) {
  std::erase(s, '`');
  return s;
}

TEST(SettingsTable, EveryDefaultIsTakenByItsOwnReader) {
  std::set<std::string_view> names;
  for (const Setting& s : settingsTable()) {
    SCOPED_TRACE(s.Name);
    EXPECT_TRUE(names.insert(s.Name).second) << "named twice";
    EXPECT_EQ(findSetting(s.Name), &s);
    EXPECT_FALSE(s.Help.empty());
    EXPECT_FALSE(shownDefault(s).empty()) << "an empty default needs a text to show";
    EXPECT_FALSE(holdsTrailingComment(s.Default));
    std::visit(
        [&](auto field) {
          using T = std::remove_reference_t<decltype(Config{}.*field)>;
          if constexpr (std::is_same_v<T, std::int64_t>) {
            EXPECT_TRUE(parseWholeNumber(s.Default, s.Min, s.Max)) << s.Default;
          } else if constexpr (std::is_same_v<T, bool>) {
            EXPECT_TRUE(parseSwitch(s.Default)) << s.Default;
          } else if (!s.Choices.empty()) {
            EXPECT_TRUE(parseChoice(s.Default, s.Choices)) << s.Default;
          }
        },
        s.Field);
    EXPECT_TRUE(!s.UnderHome || s.Default.starts_with("~/"));
  }
  EXPECT_EQ(findSetting("NO_SUCH_SETTING"), nullptr);
}

TEST(SettingsTable, PrefixesComeFromTheNames) {
  EXPECT_EQ(settingPrefixes(), (std::vector<std::string_view>{"LISTEN_", "TLS_", "API_", "KEYS_", "SFTP_", "HTTP_",
                                                              "SHUTDOWN_", "CONTENT_", "LIST_", "ACCESS_", "LOG_",
                                                              "METRICS_", "LINK_",
                                                              "AUTH_", "TRUSTED_", "ARCHIVE_", "UPLOAD_", "WEBDAV_"}));
}

// The README's table under "## Settings": one row per setting, `NAME` | meaning | default, the
// default written as --help shows it (backticks aside).
TEST(SettingsTable, ReadmeTableAgrees) {
  const std::vector<std::string> readme = lines(sourceFile("README.md"));
  auto row = std::ranges::find(readme, "## Settings");
  ASSERT_NE(row, readme.end());
  row = std::find(row, readme.end(), "| variable | meaning | default |");
  ASSERT_NE(row, readme.end());
  row += 2;  // the header and its rule
  std::map<std::string, std::string> documented;
  for (; row != readme.end() && row->starts_with("|"); ++row) {
    const std::size_t nameEnd = row->find('|', 1);
    const std::size_t defaultStart = row->rfind('|', row->size() - 2);
    ASSERT_TRUE(nameEnd != std::string::npos && defaultStart > nameEnd && row->ends_with("|")) << *row;
    const std::string name = trim(std::string_view(*row).substr(1, nameEnd - 1));
    ASSERT_TRUE(name.size() > 2 && name.front() == '`' && name.back() == '`' &&
                name.find_first_of("`, ", 1) == name.size() - 1)
        << "one `NAME` per row: " << *row;
    const std::string shown = trim(std::string_view(*row).substr(defaultStart + 1, row->size() - defaultStart - 2));
    EXPECT_TRUE(documented.emplace(name.substr(1, name.size() - 2), withoutBackticks(shown)).second) << *row;
  }
  for (const Setting& s : settingsTable()) {
    const auto found = documented.find(std::string(s.Name));
    if (found == documented.end()) {
      ADD_FAILURE() << s.Name << " has no row in the README's table";
      continue;
    }
    EXPECT_EQ(found->second, shownDefault(s)) << s.Name;
    documented.erase(found);
  }
  for (const auto& [name, shown] : documented) ADD_FAILURE() << "the README's table has " << name << ", no setting";
}

// deploy/vantorel.env.example: each setting once, commented out as "#NAME=value", showing the
// value the service starts with under the systemd unit: the unit's own Environment= where it sets
// one, else the default.
TEST(SettingsTable, ExampleSettingsFileAgrees) {
  std::map<std::string, std::string> fromUnit;
  for (const std::string& line : lines(sourceFile("deploy/vantorel.service"))) {
    if (!line.starts_with("Environment=")) continue;
    const std::string assignment = line.substr(std::string_view("Environment=").size());
    fromUnit[assignment.substr(0, assignment.find('='))] = assignment.substr(assignment.find('=') + 1);
  }
  std::map<std::string, std::string> shown;
  for (const std::string& line : lines(sourceFile("deploy/vantorel.env.example"))) {
    const std::size_t eq = line.find('=');
    if (line.empty() || eq == std::string::npos) continue;
    const std::string name = line.substr(line.starts_with('#') ? 1 : 0, eq - (line.starts_with('#') ? 1 : 0));
    if (name.empty() || name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") != std::string::npos) continue;
    EXPECT_TRUE(line.starts_with('#')) << "left uncommented: " << line;
    EXPECT_TRUE(shown.emplace(name, line.substr(eq + 1)).second) << "twice: " << name;
  }
  for (const Setting& s : settingsTable()) {
    const auto found = shown.find(std::string(s.Name));
    if (found == shown.end()) {
      ADD_FAILURE() << s.Name << " has no line in the example settings file";
      continue;
    }
    const auto unit = fromUnit.find(std::string(s.Name));
    EXPECT_EQ(found->second, unit != fromUnit.end() ? unit->second : std::string(s.Default)) << s.Name;
    shown.erase(found);
  }
  for (const auto& [name, value] : shown) ADD_FAILURE() << "the example settings file has " << name << ", no setting";
}

}  // namespace
