#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frame/config.h"

// One setting of the service: where its value goes, its default, how its value is read and how
// --help, the README and the example settings file show it. The field's type says the reader:
// text as it is (or one of Choices when there are any), a whole number within [Min, Max], a
// switch on or off.
struct Setting {
  std::string_view Name;
  std::variant<std::string Config::*, std::int64_t Config::*, bool Config::*> Field;
  // The value taken when the variable is unset or empty, as a variable would hold it; empty: none.
  std::string_view Default;
  // The default as --help and the README's table write it; empty: Default as it is.
  std::string_view Shown = {};
  std::int64_t Min = 0;
  std::int64_t Max = 0;
  std::span<const std::string_view> Choices = {};
  // Never written to the log, not even in a warning about it.
  bool Secret = false;
  // Default is a path that starts with "~/", which stands for the home folder.
  bool UnderHome = false;
  std::string_view Help = {};  // for --help
};

// Every setting, in the order --help lists them.
std::span<const Setting> settingsTable();

// The setting of that exact name, or none.
const Setting* findSetting(std::string_view name);

// The default as shown to people.
std::string_view shownDefault(const Setting& setting);

// The parts before and with the first '_' of the settings' names (SFTP_, HTTP_, ...), each once:
// a variable that starts with one is taken as meant for the service.
std::vector<std::string_view> settingPrefixes();
