#include "frame/config.h"

#include <pwd.h>
#include <unistd.h>

#include <string_view>
#include <type_traits>

#include "base/quote.h"
#include "frame/dot_env.h"
#include "frame/setting_names.h"
#include "frame/setting_value.h"
#include "frame/settings_table.h"

extern char** environ;

Config cfg;

namespace {

// What the last initConfig found wrong, for the log once the banner is out.
std::vector<std::string> warnings;
constexpr std::size_t kMaxWarnings = 100;

std::string homeFolder() {
  std::string home = getEnv("HOME", "");
  if (home.empty()) {
    const passwd* pw = ::getpwuid(::getuid());
    if (pw == nullptr || pw->pw_dir == nullptr) return "~";
    home = pw->pw_dir;
  }
  return home;
}

std::string defaultOf(const Setting& s) {
  if (s.UnderHome && s.Default.starts_with("~/")) return homeFolder() + std::string(s.Default.substr(1));
  return std::string(s.Default);
}

// The value as a warning may show it: quoted, or for a secret only its length.
std::string shownValue(const Setting& s, const std::string& value) {
  return s.Secret ? "(" + std::to_string(value.size()) + " characters)" : quoted(value);
}

// Reads text by the setting's reader into c; the refusal when it does not parse.
std::string assign(Config& c, const Setting& s, const std::string& text) {
  return std::visit(
      [&](auto field) -> std::string {
        using T = std::remove_reference_t<decltype(c.*field)>;
        if constexpr (std::is_same_v<T, std::int64_t>) {
          const auto n = parseWholeNumber(text, s.Min, s.Max);
          if (!n) return n.error();
          c.*field = *n;
        } else if constexpr (std::is_same_v<T, bool>) {
          const auto on = parseSwitch(text);
          if (!on) return on.error();
          c.*field = *on;
        } else if (!s.Choices.empty()) {
          const auto choice = parseChoice(text, s.Choices);
          if (!choice) return choice.error();
          c.*field = std::string(*choice);
        } else {
          c.*field = text;
        }
        return {};
      },
      s.Field);
}

std::vector<std::string_view> environmentNames() {
  std::vector<std::string_view> names;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    names.push_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

}  // namespace

ConfigReading readConfig() {
  ConfigReading r{.Settings = {}, .Warnings = loadEnvSimple(".env")};
  Config& c = r.Settings;
  for (const Setting& s : settingsTable()) {
    const std::string value = getEnv(std::string(s.Name), "");
    if (holdsTrailingComment(value)) {
      r.Warnings.push_back(std::string(s.Name) +
                           " looks like it holds a comment after its value (\" #\"); a comment must be on its own "
                           "line, or it is part of the value");
    }
    const std::string why = value.empty() ? std::string() : assign(c, s, value);
    if (value.empty() || !why.empty()) assign(c, s, defaultOf(s));
    if (!why.empty()) {
      r.Warnings.push_back(std::string(s.Name) + " is ignored: its value " + shownValue(s, value) + " " + why +
                           "; using " + std::string(s.Default));
    }
  }
  c.ArchiveDeflate = c.ArchiveCompression == "deflate";
  for (std::string& w : unknownSettingWarnings(environmentNames())) r.Warnings.push_back(std::move(w));
  // An environment of thousands of bad lines gives the first of them.
  if (r.Warnings.size() > kMaxWarnings) r.Warnings.resize(kMaxWarnings);
  return r;
}

void initConfig() {
  ConfigReading r = readConfig();
  cfg = std::move(r.Settings);
  warnings = std::move(r.Warnings);
}

const std::vector<std::string>& configWarnings() { return warnings; }
