#include "api/file_item.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

TEST(FileItem, ExtensionIsTheLowerCasedTextAfterTheFinalDot) {
  const std::pair<const char*, const char*> cases[] = {
      {"report.csv", "csv"},     {"REPORT.CSV", "csv"}, {"archive.TAR.GZ", "gz"}, {".bashrc", "bashrc"},
      {"README", ""},            {"file.", ""},         {"...", ""},              {"a.b\\c", ""},
      {"a.b/c", ""},             {"backup.2024", "2024"}, {"x.\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},
      {"x.\xCE\xA3", "\xCF\x83"}, {"bad.\xFF""A", "\xFF""a"},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(extensionOf(name), ext) << name;
}

TEST(FileItem, BuildsPathSizeAndLocalTime) {
  setenv("TZ", "XYZ-1", 1);
  tzset();
  const FileItem item = makeFileItem(remotepath::Joiner("/data/../logs"), remote::Entry{"x.log", 1536, false, 0}, "log");
  EXPECT_EQ(item.Path, "/logs/x.log");
  EXPECT_EQ(item.SizeHuman, "1.50 KB");
  EXPECT_EQ(item.Mtime, "1970-01-01 01:00:00");
  EXPECT_EQ(makeFileItem(remotepath::Joiner("."), remote::Entry{"10:30.log", 0, false, 0}, "log").Path, "./10:30.log");
  unsetenv("TZ");
  tzset();
}

// A '\' in a name is a byte of that one name: the path leads to the entry listed, never to
// another file that the '\' read as a separator would name.
TEST(FileItem, ANameWithBackslashesStaysOneName) {
  const struct {
    const char* Dir;
    const char* Name;
    const char* Path;
  } cases[] = {
      {"/dir", "..\\small.txt", "/dir/..\\small.txt"},
      {"/d", "back\\slash.txt", "/d/back\\slash.txt"},
      {"/a/../b/", "c\\..\\..\\d", "/b/c\\..\\..\\d"},
      {"/", "\\x", "/\\x"},
      {".", "\\\\?\\x", "./\\\\?\\x"},
      {"rel\\dir", "x\\y", "rel/dir/x\\y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeFileItem(remotepath::Joiner(c.Dir), remote::Entry{c.Name, 0, false, 0}, "").Path, c.Path)
        << c.Dir << " + " << c.Name;
  }
}

TEST(FileItem, DirectoriesFirstThenNewestFirst) {
  const auto item = [](std::string name, bool isDir, std::string mtime) {
    FileItem i;
    i.Name = std::move(name);
    i.IsDir = isDir;
    i.Mtime = std::move(mtime);
    return i;
  };
  std::vector<FileItem> items = {
      item("new.txt", false, "2025-01-02 00:00:00"), item("olddir", true, "2001-01-01 00:00:00"),
      item("b", false, "2024-06-01 10:00:00"),       item("a", false, "2024-06-01 10:00:00"),
      item("newdir", true, "2024-01-01 00:00:00"),   item("epoch", false, "1970-01-01 00:00:00"),
  };
  sortListing(items);
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"newdir", "olddir", "new.txt", "a", "b", "epoch"}));
}

TEST(FileItem, EncodesInFieldOrderAndNullWhenEmpty) {
  EXPECT_EQ(encodeFileItems({})->Text, "null");
  const FileItem item{"a<b>.csv", "/d/a<b>.csv", false, 5, "5 B", "2024-01-02 03:04:05", "csv"};
  FileItem dir;
  dir.Name = dir.Path = "d";
  dir.IsDir = true;
  EXPECT_EQ(encodeFileItems({item, dir})->Text,
            "[{\"name\":\"a\\u003cb\\u003e.csv\",\"path\":\"/d/a\\u003cb\\u003e.csv\",\"is_dir\":false,\"size\":5,"
            "\"size_human\":\"5 B\",\"mtime\":\"2024-01-02 03:04:05\",\"extension\":\"csv\"},"
            "{\"name\":\"d\",\"path\":\"d\",\"is_dir\":true,\"size\":0,\"size_human\":\"\",\"mtime\":\"\","
            "\"extension\":\"\"}]");
}

// The bound counts the names and paths as written, escapes included: 20 + 23 + 3 + 3 bytes here.
TEST(FileItem, EncodingStopsPastTheBytesOfNames) {
  const FileItem item{"a<b>.csv", "/d/a<b>.csv", false, 5, "5 B", "2024-01-02 03:04:05", "csv"};
  FileItem dir;
  dir.Name = dir.Path = "d";
  EXPECT_TRUE(encodeFileItems({item, dir}, 49).has_value());
  EXPECT_FALSE(encodeFileItems({item, dir}, 48).has_value());
  EXPECT_FALSE(encodeFileItems({item}, 42).has_value());
}

}  // namespace
