#include "frame/dot_env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// A fresh temporary directory, and variables named VTCFG_* cleared before and after each test.
class DotEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vt_config_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    clearVars();
  }
  void TearDown() override {
    clearVars();
    fs::remove_all(dir_);
  }

  std::string write(std::string_view content) {
    const std::string path = (dir_ / ".env").string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static void clearVars() {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("VTCFG_") || entry.starts_with("export VTCFG_") || entry.starts_with("\xef\xbb\xbfVTCFG_")) {
        names.emplace_back(entry.substr(0, entry.find('=')));
      }
    }
    for (const auto& n : names) ::unsetenv(n.c_str());
  }

  fs::path dir_;
};

TEST_F(DotEnv, LineRules) {
  loadEnvSimple(write(
      "# comment\n"
      "   # indented comment\n"
      "\n"
      "VTCFG_A=plain\n"
      "VTCFG_B = \"2200\"\n"
      "VTCFG_C='45\"\n"
      "VTCFG_D=\"  spaced  \"\n"
      "VTCFG_E=22 # ssh\n"
      "export VTCFG_F=1\n"
      "VTCFG_NOEQUALS\n"
      "=nameless\n"
      "VTCFG_G=first\n"
      "VTCFG_G=second\n"
      "VTCFG_H=\n"
      "VTCFG_H=filled\n"
      "VTCFG_I=a=b#c\n"
      "VTCFG_J=crlf\r\n"
      "\xc2\xa0VTCFG_K\xe3\x80\x80=\xe2\x80\xa8x y\xc2\x85\t\n"
      "VTCFG_L=in\"side'quotes\n"
      "VTCFG_M=\"'\"\n"
      "VTCFG_N=caf\xc3\xa9\xe2\x80\x83\n"
      "VTCFG_O=last"));
  EXPECT_EQ(env("VTCFG_A"), "plain");
  EXPECT_EQ(env("VTCFG_B"), "2200");
  EXPECT_EQ(env("VTCFG_C"), "45");
  EXPECT_EQ(env("VTCFG_D"), "  spaced  ");
  EXPECT_EQ(env("VTCFG_E"), "22 # ssh");
  EXPECT_EQ(env("export VTCFG_F"), "1");
  EXPECT_EQ(env("VTCFG_F"), std::nullopt);
  EXPECT_EQ(env("VTCFG_NOEQUALS"), std::nullopt);
  EXPECT_EQ(env("VTCFG_G"), "first");
  EXPECT_EQ(env("VTCFG_H"), "filled");
  EXPECT_EQ(env("VTCFG_I"), "a=b#c");
  EXPECT_EQ(env("VTCFG_J"), "crlf");
  EXPECT_EQ(env("VTCFG_K"), "x y");
  EXPECT_EQ(env("VTCFG_L"), "in\"side'quotes");
  EXPECT_EQ(env("VTCFG_M"), "");
  EXPECT_EQ(env("VTCFG_N"), "caf\xc3\xa9");
  EXPECT_EQ(env("VTCFG_O"), "last");
}

TEST_F(DotEnv, EnvironmentBeatsFileUnlessEmpty) {
  ::setenv("VTCFG_SET", "8080", 1);
  ::setenv("VTCFG_EMPTY", "", 1);
  loadEnvSimple(write("VTCFG_SET=9000\nVTCFG_EMPTY=9000\n"));
  EXPECT_EQ(env("VTCFG_SET"), "8080");
  EXPECT_EQ(env("VTCFG_EMPTY"), "9000");
}

TEST_F(DotEnv, ByteOrderMarkStaysInFirstName) {
  loadEnvSimple(write("\xef\xbb\xbfVTCFG_BOM=1\nVTCFG_AFTER=2\n"));
  EXPECT_EQ(env("VTCFG_BOM"), std::nullopt);
  EXPECT_EQ(env("\xef\xbb\xbfVTCFG_BOM"), "1");
  EXPECT_EQ(env("VTCFG_AFTER"), "2");
}

TEST_F(DotEnv, NulInNameOrValueSetsNothing) {
  constexpr char kText[] = "VTCFG_NUL\0X=1\nVTCFG_V=a\0b\nVTCFG_OK=1\n";
  loadEnvSimple(write(std::string_view(kText, sizeof kText - 1)));
  EXPECT_EQ(env("VTCFG_NUL"), std::nullopt);
  EXPECT_EQ(env("VTCFG_V"), std::nullopt);
  EXPECT_EQ(env("VTCFG_OK"), "1");
}

TEST_F(DotEnv, LinesSetAsideAreNamedWithTheirNumber) {
  const std::string path = write("VTCFG_A=1\nexport VTCFG_B=2\n\nVTCFG_C\n=3\n# VTCFG_D\n");
  const std::vector<std::string> warnings = loadEnvSimple(path);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          path + " line 2 is ignored: \"export VTCFG_B\" is no variable name, so no setting reads it",
                          path + " line 4 is ignored: it holds no '='",
                          path + " line 5 is ignored: no name before '='",
                      }));
  std::string many;
  for (int i = 0; i < 150; ++i) many += "VTCFG_NOEQUALS\n";
  EXPECT_EQ(loadEnvSimple(write(many)).size(), 100u);
}

TEST_F(DotEnv, MissingFileIsIgnored) {
  EXPECT_TRUE(loadEnvSimple((dir_ / "absent.env").string()).empty());
  EXPECT_TRUE(loadEnvSimple(dir_.string()).empty());  // a directory opens but cannot be read
}

// A line of `length` bytes before its line feed (or at the end of the file) that sets VTCFG_LONG.
std::string longLine(std::size_t length, std::string_view tail = "") {
  std::string line = "VTCFG_LONG=";
  line.append(length - line.size() - tail.size(), 'v');
  line += tail;
  return line;
}

TEST_F(DotEnv, LineLengthLimit) {
  struct Case {
    std::string Name;
    std::string Third;  // the third line, with its line end if any
    bool Read;          // whether it, and the line after it, take effect
  };
  const Case cases[] = {
      {"65535 then LF", longLine(65535) + "\n", true},
      {"65536 then LF", longLine(65536) + "\n", false},
      {"65534 then CRLF", longLine(65535, "\r") + "\n", true},
      {"65535 then CRLF", longLine(65536, "\r") + "\n", false},
      {"65535 at end of file", longLine(65535), true},
      {"65536 at end of file", longLine(65536), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    clearVars();
    const bool atEnd = !c.Third.ends_with('\n');
    loadEnvSimple(write("VTCFG_1=1\nVTCFG_2=2\n" + c.Third + (atEnd ? "" : "VTCFG_4=4\n")));
    EXPECT_EQ(env("VTCFG_1"), "1");
    EXPECT_EQ(env("VTCFG_2"), "2");
    EXPECT_EQ(env("VTCFG_LONG").has_value(), c.Read);
    if (c.Read) {
      const std::size_t valueBytes = 65535 - std::string_view("VTCFG_LONG=").size();
      EXPECT_EQ(env("VTCFG_LONG")->size(), c.Third.ends_with("\r\n") ? valueBytes - 1 : valueBytes);
    }
    if (!atEnd) {
      EXPECT_EQ(env("VTCFG_4").has_value(), c.Read);
    }
  }
}

TEST(DotEnvGetEnv, TreatsEmptyAsUnset) {
  ::unsetenv("VTCFG_STR");
  EXPECT_EQ(getEnv("VTCFG_STR", "def"), "def");
  ::setenv("VTCFG_STR", "", 1);
  EXPECT_EQ(getEnv("VTCFG_STR", "def"), "def");
  ::setenv("VTCFG_STR", " raw value ", 1);
  EXPECT_EQ(getEnv("VTCFG_STR", "def"), " raw value ");
  ::unsetenv("VTCFG_STR");
}

}  // namespace
