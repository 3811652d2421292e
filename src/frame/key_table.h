#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "frame/principal.h"

// The SHA-256 of a key: what the keys file holds in place of the key.
using KeyHash = std::array<unsigned char, 32>;
KeyHash hashKey(std::string_view key);
std::string hashText(const KeyHash& hash);  // "sha256:" and 64 lowercase hex digits

// The keys in force: one entry per key, each a principal found by the SHA-256 of its key.
//
// The keys file holds one entry a line, five fields apart by blanks or tabs:
//   NAME  sha256:HEX  FOLDER  RIGHTS  EXPIRES
// NAME is [a-z0-9_.-]{1,64}; FOLDER is "." for the base folder (SFTP_ROOT, or the login folder),
// a path relative to it, or one from "/", with %XX for a byte that is a blank, a control
// character or "%", and no ".." element; RIGHTS is "-" or names of rights apart by commas;
// EXPIRES is "-" or a UTC time "YYYY-MM-DDTHH:MM:SSZ". A line that starts with "#" and a blank line
// are skipped.
class KeyTable {
 public:
  struct Entry {
    Principal Who;
    KeyHash Hash{};
  };

  // What reading a keys file gave: the table of the good entries and one warning per refused
  // entry ("line 3: ..."), never with a hash. An entry whose name or hash another entry has too
  // is refused with that other one, as either may be the one meant; an entry that repeats the
  // API_KEY's (defaultKey) name or hash is refused alone, and "default" stays.
  struct Reading;
  // The default key holds defaultRights.
  static Reading read(std::string_view text, const std::optional<std::string>& defaultKey,
                      RightSet defaultRights = kDefaultRights);

  // The entry of the key, compared with every entry's hash in time that depends only on the
  // table's size, so that an unknown key and a known one with one byte wrong take as long; the
  // comparisons made are counted into compared when given.
  [[nodiscard]] const Principal* find(std::string_view key, std::size_t* compared = nullptr) const;

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] const Principal* named(std::string_view name) const;
  // API_KEY's principal when it is set: always the first entry.
  [[nodiscard]] const Principal* defaultEntry() const { return hasDefault_ ? &entries_.front().Who : nullptr; }

 private:
  std::vector<Entry> entries_;
  bool hasDefault_ = false;
};

struct KeyTable::Reading {
  KeyTable Table;
  std::vector<std::string> Warnings;
};

// API_KEY as a principal: named "default", with rights (API_KEY_RIGHTS), the base folder.
Principal defaultPrincipal(RightSet rights = kDefaultRights);

// The parts of an entry, checked as the file reads them; each error says what is wrong.
bool validKeyName(std::string_view name);
Result<std::string> parseKeyFolder(std::string_view field);
std::string keyFolderField(std::string_view folder);  // the field that parseKeyFolder reads back
Result<RightSet> parseRights(std::string_view field);
std::string rightsField(const RightSet& rights);
Result<std::optional<std::int64_t>> parseExpiry(std::string_view field);
std::string expiryText(std::int64_t unixSeconds);  // "YYYY-MM-DDTHH:MM:SSZ"
