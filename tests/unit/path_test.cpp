#include "remote/path.h"

#include <gtest/gtest.h>

namespace {

struct TextCase {
  std::string_view In;
  std::string_view Want;
};

TEST(PathVolume, PrefixLength) {
  struct Case {
    std::string_view In;
    std::size_t Want;
  };
  const Case cases[] = {
      {"", 0},
      {"a", 0},
      {"/", 0},
      {"data/x", 0},
      {"C:", 2},
      {"c:\\x", 2},
      {"1:/x", 2},                  // any first byte makes a drive designator
      {"/:x", 2},                   // even a separator
      {"//", 2},
      {"///a", 4},
      {"//host", 6},
      {"\\\\host\\share", 12},
      {"//host/share/x", 12},
      {"//./UNC/host/share/x", 18},
      {"\\\\.\\unc\\host", 12},     // fewer than two separators after the UNC form
      {"\\\\.\\UNC", 7},
      {"//./UNCx/y", 8},           // "UNCx" is an ordinary device name
      {"//./C:/x", 6},
      {"\\\\?\\C:\\x", 6},
      {"/?\?/C:/x", 6},
      {"\\??\\C:", 6},
      {"//.", 3},
      {"\\??", 3},
      {"//.x/y", 6},                // not a device prefix, so a network one
      {"/??x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(remotepath::volumeNameLen(c.In), c.Want) << c.In;
}

TEST(PathBase, Examples) {
  const TextCase cases[] = {
      {"/data/in/report.csv", "report.csv"},
      {"report.csv", "report.csv"},
      {"/data/in\\report.csv", "report.csv"},
      {"/data/in/", "in"},
      {"/data/in//", "in"},
      {"C:report.csv", "report.csv"},
      {"C:/data/a.txt", "a.txt"},
      {"/", "\\"},
      {"///", "\\"},
      {"C:", "\\"},
      {"C:\\", "\\"},
      {".", "."},
      {"", "."},
      {"//host/share/x.txt", "x.txt"},
      {"//host/share", "\\"},
      {"//./C:/x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(remotepath::base(c.In), c.Want) << c.In;
}

TEST(PathClean, Examples) {
  const TextCase cases[] = {
      {"", "."},
      {".", "."},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"abc/def", "abc\\def"},
      {"a//b", "a\\b"},
      {"a/./b/.", "a\\b"},
      {"a/b/../c", "a\\c"},
      {"a/..", "."},
      {"./", "."},
      {"../../a", "..\\..\\a"},
      {"a/../../b", "..\\b"},
      {"../a/../..", "..\\.."},
      {"/", "\\"},
      {"/../a", "\\a"},
      {"/a/b/../../..", "\\"},
      {"\\data\\in", "\\data\\in"},
      {"C:", "C:."},
      {"C:/a/../b", "C:\\b"},
      {"C:a/../..", "C:.."},
      {"C:\\..", "C:\\"},
      {"//", "\\\\"},
      {"//host/share", "\\\\host\\share"},
      {"//host/share/../x", "\\\\host\\share\\x"},
      {"//./unc/host/share/../x", "\\\\.\\unc\\host\\share\\x"},
      {"//?/c:/", "\\\\?\\c:\\"},
      {"/?\?/c:", "/?\?/c:."},           // a prefix with nothing after it only gains the dot
      {"a/../c:", ".\\c:"},             // must not turn into a drive
      {"x/../a:b/c", ".\\a:b\\c"},
      {"ab:c/", "ab:c"},                // only trailing bytes dropped: left as it is
      {"ab:c/d", ".\\ab:c\\d"},
      {"\\a\\..\\??\\c:\\x", "\\.\\??\\c:\\x"},  // must not turn into a device path
      {"/a/../??", "\\.\\??"},
  };
  for (const auto& c : cases) EXPECT_EQ(remotepath::clean(c.In), c.Want) << c.In;
}

TEST(PathJoin, SlashFormExamples) {
  struct Case {
    std::string_view Dir;
    std::string_view Name;
    std::string_view Want;
  };
  const Case cases[] = {
      {"/data", "a.csv", "/data/a.csv"},
      {"/data/", "a.csv", "/data/a.csv"},
      {".", "a.csv", "a.csv"},
      {"..", "a.csv", "../a.csv"},
      {"/data/../logs", "x.log", "/logs/x.log"},
      {"\\data\\in", "x.log", "/data/in/x.log"},
      {".", "10:30.log", "./10:30.log"},
      {"/", "etc", "/etc"},
      {"/d", "x\\y.txt", "/d/x/y.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remotepath::toSlash(remotepath::join(c.Dir, c.Name)), c.Want) << c.Dir << " + " << c.Name;
  }
}

TEST(PathJoin, Rules) {
  struct Case {
    std::string_view Dir;
    std::string_view Name;
    std::string_view Want;
  };
  const Case cases[] = {
      {"", "", ""},
      {"", "a/b", "a\\b"},
      {"a", "", "a"},
      {"C:", "f", "C:f"},
      {"C:", "\\f", "C:\\f"},
      {"/", "//etc", "\\etc"},          // leading separators of the name go after a separator
      {"/", "??", "\\.\\??"},
      {"/", "?\?/x", "\\.\\??\\x"},
      {"//host", "share", "\\\\host\\share"},
  };
  for (const auto& c : cases) EXPECT_EQ(remotepath::join(c.Dir, c.Name), c.Want) << c.Dir << " + " << c.Name;
}

TEST(PathSlash, ReplacesBackslashesOnly) {
  EXPECT_EQ(remotepath::toSlash("\\\\h\\s/x\\"), "//h/s/x/");
  EXPECT_EQ(remotepath::toSlash(""), "");
}

TEST(PathLastElement, SlashOnly) {
  const TextCase cases[] = {
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"a", "a"},
      {"/data/in/report.csv", "report.csv"},
      {"/data/in//", "in"},
      {"dir\\file", "dir\\file"},
      {"/a/\\", "\\"},
      {".", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(remotepath::lastElement(c.In), c.Want) << c.In;
}

}  // namespace

TEST(PathJoiner, GivesWhatJoinGives) {
  const char* dirs[] = {"", ".", "..", "/", "\\", "//", "/data", "/data/", "data/../logs", "../../x", "./a/./b/",
                        "/data/..", "C:", "C:\\x", "c:/", "\\\\host\\share", "\\\\host\\share\\d", "\\\\.\\dev",
                        "\\\\?\\x", "\\??\\x", "/?", "a:b", "/x:y/z", "?", "/dir with blanks/ü"};
  const char* names[] = {"x.log", ".", "..", "", "..x", ".hidden", "a b", "10:30.log", "x\\y.txt", "a/b",
                         "??", "??x", "?", "C:", "ü.txt", "/lead", "trail/", "\\\\s"};
  for (const char* dir : dirs) {
    const remotepath::Joiner joiner(dir);
    for (const char* name : names) {
      EXPECT_EQ(joiner.join(name), remotepath::join(dir, name)) << "dir " << dir << ", name " << name;
    }
  }
}
