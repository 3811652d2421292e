#include "frame/key_table.h"
#include "frame/settings_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kHashA = hashText(hashKey("key-a"));
const std::string kHashB = hashText(hashKey("key-b"));

std::string entry(std::string_view name, std::string_view hash, std::string_view rest = "/team-a  read  -") {
  return std::string(name) + "  " + std::string(hash) + "  " + std::string(rest) + "\n";
}

TEST(KeyTable, ReadsEntriesCommentsBlankLinesAndEscapes) {
  const std::string text = "# keys of the two teams\n\n   \t\n" +
                           entry("team-a", kHashA, "/team-a  read,archive,link  -") +
                           "partner\t" + kHashB + "\tpartner%20files/%25done  read  2027-06-30T00:00:00Z\r\n";
  const auto reading = KeyTable::read(text, std::nullopt);
  EXPECT_TRUE(reading.Warnings.empty());
  ASSERT_EQ(reading.Table.size(), 2U);
  const Principal* a = reading.Table.find("key-a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Name, "team-a");
  EXPECT_EQ(a->Folder, "/team-a");
  EXPECT_EQ(a->Rights, (RightSet{Right::Read, Right::Archive, Right::Link}));
  EXPECT_FALSE(a->Expires);
  const Principal* b = reading.Table.find("key-b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Folder, "partner files/%done");
  EXPECT_EQ(b->Expires, 1'814'313'600);
  EXPECT_EQ(reading.Table.find("key-c"), nullptr);
  EXPECT_EQ(reading.Table.defaultEntry(), nullptr);
}

TEST(KeyTable, RefusesEachBadEntryWholeAndSaysWhyWithoutItsHash) {
  struct Case {
    std::string Line;
    std::string Why;
  };
  const std::string h = kHashA;
  const Case cases[] = {
      {"team-a " + h + " /a read", "4 fields where an entry has 5"},
      {"team-a " + h + " /a read - extra", "6 fields"},
      {"Team-A " + h + " /a read -", "the name is not"},
      {std::string(65, 'a') + " " + h + " /a read -", "the name is not"},
      {"team/a " + h + " /a read -", "the name is not"},
      {"team-a " + h.substr(7) + " /a read -", "does not start with \"sha256:\""},
      {"team-a " + h.substr(0, h.size() - 1) + " /a read -", "not 64 hex digits"},
      {"team-a " + h.substr(0, h.size() - 1) + "g /a read -", "not 64 hex digits"},
      {"team-a " + h + " /a%2 read -", "not followed by two hex digits"},
      {"team-a " + h + " /a%zz read -", "not followed by two hex digits"},
      {"team-a " + h + " /a%00b read -", "NUL"},
      {"team-a " + h + " /a\x01 read -", "control character"},
      {"team-a " + h + " ../up read -", "\"..\" element"},
      {"team-a " + h + " a/%2E%2E/b read -", "\"..\" element"},
      {"team-a " + h + " /a read,admin -", "\"admin\""},
      {"team-a " + h + " /a read,,link -", "empty name"},
      {"team-a " + h + " /a Read -", "\"Read\""},
      {"team-a " + h + " /a read 2027-06-30", "the expiry"},
      {"team-a " + h + " /a read 2027-06-30T00:00:00+02:00", "the expiry"},
      {"team-a " + h + " /a read 2027-02-30T00:00:00Z", "the expiry"},
      {"team-a " + h + " /a read 2027-06-30T24:00:00Z", "the expiry"},
  };
  for (const Case& c : cases) {
    // The bad entry sits between two good ones, which stay.
    const std::string text = entry("before", kHashB) + c.Line + "\n" + entry("after", hashText(hashKey("key-c")));
    const auto reading = KeyTable::read(text, std::nullopt);
    ASSERT_EQ(reading.Warnings.size(), 1U) << c.Line;
    EXPECT_TRUE(reading.Warnings[0].starts_with("line 2: refused: ")) << reading.Warnings[0];
    EXPECT_NE(reading.Warnings[0].find(c.Why), std::string::npos) << reading.Warnings[0];
    EXPECT_EQ(reading.Warnings[0].find(h.substr(7, 16)), std::string::npos) << reading.Warnings[0];
    EXPECT_EQ(reading.Table.size(), 2U);
    EXPECT_EQ(reading.Table.find("key-a"), nullptr) << c.Line;
  }
}

TEST(KeyTable, RefusesBothEntriesOfADuplicateAndOnlyTheFilesOneAgainstAPIKey) {
  const std::string hashC = hashText(hashKey("key-c"));
  struct Case {
    std::string Text;
    std::vector<std::string> Warnings;
    std::vector<std::string> Served;  // keys that find their entry
  };
  const Case cases[] = {
      {entry("same", kHashA) + entry("other", hashC) + entry("same", kHashB),
       {"line 1: key \"same\" refused: line 3 has the same name",
        "line 3: key \"same\" refused: line 1 has the same name"},
       {"key-c", "api-key"}},
      {entry("one", kHashA) + entry("two", kHashA) + entry("three", hashC),
       {"line 1: key \"one\" refused: line 2 has the same hash", "line 2: key \"two\" refused: line 1 has the same hash"},
       {"key-c", "api-key"}},
      {entry("default", kHashA) + entry("mine", hashText(hashKey("api-key"))) + entry("three", hashC),
       {"line 1: key \"default\" refused: \"default\" is API_KEY's name",
        "line 2: key \"mine\" refused: its hash is API_KEY's"},
       {"key-c", "api-key"}},
  };
  for (const Case& c : cases) {
    const auto reading = KeyTable::read(c.Text, std::string("api-key"));
    EXPECT_EQ(reading.Warnings, c.Warnings);
    EXPECT_EQ(reading.Table.size(), c.Served.size());
    for (const auto& key : c.Served) EXPECT_NE(reading.Table.find(key), nullptr) << key;
    EXPECT_EQ(reading.Table.find("key-a"), nullptr);
    ASSERT_NE(reading.Table.find("api-key"), nullptr);
    EXPECT_EQ(reading.Table.find("api-key"), reading.Table.defaultEntry());
    EXPECT_EQ(*reading.Table.defaultEntry(), defaultPrincipal());
  }
}

TEST(KeyTable, ComparesWithEveryEntryWhateverTheKey) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += entry("k" + std::to_string(i), hashText(hashKey("key-" + std::to_string(i))));
  const auto reading = KeyTable::read(text, std::string("api-key"));
  ASSERT_EQ(reading.Table.size(), 51U);
  // The first entry, the last, one byte wrong, another length, none at all: every one compares 51 times.
  const std::pair<std::string, std::string> cases[] = {
      {"api-key", "default"}, {"key-0", "k0"}, {"key-49", "k49"}, {"key-48", "k48"},
      {"key-4a", ""},         {"key-49!", ""}, {"", ""},           {"unknown", ""},
  };
  for (const auto& [key, name] : cases) {
    std::size_t compared = 0;
    const Principal* found = reading.Table.find(key, &compared);
    EXPECT_EQ(compared, 51U) << key;
    EXPECT_EQ(found == nullptr ? std::string() : found->Name, name) << key;
  }
}

TEST(KeyTable, FieldsWrittenForAnEntryReadBack) {
  const std::string folders[] = {"", "/", "team a", "100%", "tab\there", "é/ü", "#hash"};
  for (const auto& folder : folders) {
    const auto read = parseKeyFolder(keyFolderField(folder));
    ASSERT_TRUE(read) << folder;
    EXPECT_EQ(*read, folder);
    EXPECT_EQ(keyFolderField(folder).find_first_of(" \t"), std::string::npos);
  }
  EXPECT_EQ(keyFolderField(""), ".");
  EXPECT_EQ(*parseKeyFolder("."), "");
  EXPECT_EQ(rightsField(RightSet{Right::Test, Right::Read, Right::Write}), "read,test,write");
  EXPECT_EQ(rightsField(RightSet{}), "-");
  EXPECT_EQ(*parseRights("-"), RightSet{});
  EXPECT_EQ(expiryText(**parseExpiry("2027-06-30T12:34:56Z")), "2027-06-30T12:34:56Z");
  EXPECT_EQ(hashText(hashKey("abc")), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace

namespace {

// API_KEY_RIGHTS: its default is the rights the default key always had, and what it names is
// what the default key holds.
TEST(KeyTable, TheDefaultKeyHoldsTheRightsItIsGiven) {
  const Setting* setting = findSetting("API_KEY_RIGHTS");
  ASSERT_NE(setting, nullptr);
  EXPECT_EQ(parseRights(setting->Default), kDefaultRights);
  EXPECT_FALSE(kDefaultRights.has(Right::Write));
  const auto reading = KeyTable::read("", std::string("api-key"), RightSet{Right::Read, Right::Write});
  ASSERT_NE(reading.Table.defaultEntry(), nullptr);
  EXPECT_EQ(reading.Table.defaultEntry()->Rights, (RightSet{Right::Read, Right::Write}));
  for (const std::string_view typo : {"read,wrte", "read, write", "read,", ""}) {
    EXPECT_FALSE(parseRights(typo)) << typo;
  }
}

}  // namespace
