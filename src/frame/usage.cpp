#include "frame/usage.h"

#include <algorithm>
#include <vector>

#include "base/version.h"
#include "frame/settings_table.h"

namespace {

constexpr std::size_t kNameColumn = 29;  // where the help text starts, after two blanks and the name
constexpr std::size_t kLineWidth = 100;

// "  NAME  help; default: X", wrapped at blanks to kLineWidth with the rest under the help text
// and "default: X" kept whole; a name too long for its column stands on a line of its own.
std::string settingLine(const Setting& s) {
  const std::string indent(kNameColumn, ' ');
  std::string line = "  " + std::string(s.Name);
  line += line.size() < kNameColumn ? std::string(kNameColumn - line.size(), ' ') : "\n" + indent;
  std::vector<std::string> words;
  std::string_view help = s.Help;
  while (!help.empty()) {
    const std::size_t end = std::min(help.find(' '), help.size());
    words.emplace_back(help.substr(0, end));
    help.remove_prefix(std::min(end + 1, help.size()));
  }
  words.back() += ";";
  words.push_back("default: " + std::string(shownDefault(s)));
  std::size_t column = kNameColumn;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0 && column + 1 + words[i].size() > kLineWidth) {
      line += "\n" + indent;
      column = kNameColumn;
    } else if (i > 0) {
      line += ' ';
      ++column;
    }
    line += words[i];
    column += words[i].size();
  }
  return line + "\n";
}

}  // namespace

std::string usageText(std::string_view routes) {
  std::string text = std::string(kProductName) + " " + std::string(kVersion) + R"( - relays one SFTP server to HTTP clients

Usage: vantorel [--help | -h | --version]
       vantorel key new NAME [--folder F] [--rights r,...] [--expires YYYY-MM-DDTHH:MM:SSZ]
       vantorel key hash < key

Without an argument it serves, with the settings below; --help prints this text, --version the
version. "key new" prints a new random key on its first line and the KEYS_FILE entry for it on
the second (defaults: folder ".", rights read, no expiry); "key hash" prints the hash of a key
read from standard input, for an entry of a key made elsewhere.

Settings come from the environment; a .env file in the working directory fills in those that are
unset or empty (NAME=value lines; no "export"; a comment on a line of its own, as "# ..." after a
value is part of it). On/off settings take 1, true, yes, on or 0, false, no, off, in any case. A
value that does not parse takes its default (logged at start), except PORT, LISTEN_ADDRESS and
TLS_CERT_FILE with TLS_KEY_FILE, which end the process.

)";
  for (const Setting& s : settingsTable()) text += settingLine(s);
  text += "\n";
  text += routes;
  text += R"(
More: the README, or /usr/share/doc/vantorel and /usr/share/vantorel/vantorel.env.example when
installed.
)";
  return text;
}

