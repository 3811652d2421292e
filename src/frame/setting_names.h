#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// Variables meant for the service that no setting reads: a misspelled name would otherwise be
// ignored without a word.

// The setting whose name is the fewest edits away (letters' case aside; two neighbours swapped
// count as one edit); a tie goes to the longer common start, then to the earlier setting.
std::string_view closestSetting(std::string_view name);

// One warning for each name that starts with a prefix of the settings (SFTP_, HTTP_, ...; in
// any case), is no setting and is none of the well-known variables of other programs that share
// such a prefix; in the order given.
std::vector<std::string> unknownSettingWarnings(std::span<const std::string_view> names);
