#include "frame/config.h"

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
class ConfigFile : public ::testing::Test {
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

TEST_F(ConfigFile, LineRules) {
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

TEST_F(ConfigFile, EnvironmentBeatsFileUnlessEmpty) {
  ::setenv("VTCFG_SET", "8080", 1);
  ::setenv("VTCFG_EMPTY", "", 1);
  loadEnvSimple(write("VTCFG_SET=9000\nVTCFG_EMPTY=9000\n"));
  EXPECT_EQ(env("VTCFG_SET"), "8080");
  EXPECT_EQ(env("VTCFG_EMPTY"), "9000");
}

TEST_F(ConfigFile, ByteOrderMarkStaysInFirstName) {
  loadEnvSimple(write("\xef\xbb\xbfVTCFG_BOM=1\nVTCFG_AFTER=2\n"));
  EXPECT_EQ(env("VTCFG_BOM"), std::nullopt);
  EXPECT_EQ(env("\xef\xbb\xbfVTCFG_BOM"), "1");
  EXPECT_EQ(env("VTCFG_AFTER"), "2");
}

TEST_F(ConfigFile, NulInNameOrValueSetsNothing) {
  constexpr char kText[] = "VTCFG_NUL\0X=1\nVTCFG_V=a\0b\nVTCFG_OK=1\n";
  loadEnvSimple(write(std::string_view(kText, sizeof kText - 1)));
  EXPECT_EQ(env("VTCFG_NUL"), std::nullopt);
  EXPECT_EQ(env("VTCFG_V"), std::nullopt);
  EXPECT_EQ(env("VTCFG_OK"), "1");
}

TEST_F(ConfigFile, MissingFileIsIgnored) {
  loadEnvSimple((dir_ / "absent.env").string());
  loadEnvSimple(dir_.string());  // a directory opens but cannot be read
  SUCCEED();
}

// A line of `length` bytes before its line feed (or at the end of the file) that sets VTCFG_LONG.
std::string longLine(std::size_t length, std::string_view tail = "") {
  std::string line = "VTCFG_LONG=";
  line.append(length - line.size() - tail.size(), 'v');
  line += tail;
  return line;
}

TEST_F(ConfigFile, LineLengthLimit) {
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

TEST(ConfigEnv, GetEnvInt) {
  struct Case {
    const char* Value;  // nullptr: unset
    std::int64_t Want;
  };
  const Case cases[] = {
      {nullptr, 2223},
      {"", 2223},
      {"22", 22},
      {"+22", 22},
      {"0022", 22},
      {"-1", -1},
      {"0", 0},
      {"-0", 0},
      {"70000", 70000},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 2223},
      {"-9223372036854775809", 2223},
      {"99999999999999999999", 2223},
      {"22.0", 2223},
      {"2_2", 2223},
      {"0x16", 2223},
      {"22 ", 2223},
      {" 22", 2223},
      {"+", 2223},
      {"-", 2223},
      {"+-1", 2223},
      {"--1", 2223},
      {"1e3", 2223},
      {"\xd9\xa2\xd9\xa2", 2223},  // Arabic-Indic digits
  };
  for (const auto& c : cases) {
    if (c.Value) {
      ::setenv("VTCFG_INT", c.Value, 1);
    } else {
      ::unsetenv("VTCFG_INT");
    }
    EXPECT_EQ(getEnvInt("VTCFG_INT", 2223), c.Want) << (c.Value ? c.Value : "(unset)");
  }
  ::unsetenv("VTCFG_INT");
}

TEST(ConfigEnv, GetEnvTreatsEmptyAsUnset) {
  ::unsetenv("VTCFG_STR");
  EXPECT_EQ(getEnv("VTCFG_STR", "def"), "def");
  ::setenv("VTCFG_STR", "", 1);
  EXPECT_EQ(getEnv("VTCFG_STR", "def"), "def");
  ::setenv("VTCFG_STR", " raw value ", 1);
  EXPECT_EQ(getEnv("VTCFG_STR", "def"), " raw value ");
  ::unsetenv("VTCFG_STR");
}

// initConfig reads the process's own variables and ./.env, so this saves and restores both.
class InitConfig : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"PORT", "API_KEY", "SFTP_HOST", "SFTP_PORT", "SFTP_USERNAME",
                                          "SFTP_PASSWORD", "SFTP_TIMEOUT", "SFTP_KNOWN_HOSTS", "SFTP_HOST_KEY", "HOME",
                                          "ARCHIVE_COMPRESSION", "ARCHIVE_MAX_FILES", "ARCHIVE_MAX_BYTES"};

  void SetUp() override {
    for (const char* v : kVars) {
      saved_.emplace_back(v, env(v));
      ::unsetenv(v);
    }
    std::string tmpl = (fs::temp_directory_path() / "vt_init_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    oldCwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
    fs::remove_all(dir_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    cfg = Config{};
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  fs::path dir_;
  fs::path oldCwd_;
};

TEST_F(InitConfig, Defaults) {
  ::setenv("HOME", "/home/tester", 1);
  initConfig();
  EXPECT_EQ(cfg.Port, "8099");
  EXPECT_EQ(cfg.APIKey, "");
  EXPECT_EQ(cfg.SFTPHost, "sftp.example.internal");
  EXPECT_EQ(cfg.SFTPPort, 2223);
  EXPECT_EQ(cfg.SFTPUser, "reader");
  EXPECT_EQ(cfg.SFTPPassword, "");
  EXPECT_EQ(cfg.TimeoutSec, 30);
  EXPECT_EQ(cfg.KnownHosts, "/home/tester/.ssh/known_hosts");
  EXPECT_EQ(cfg.HostKey, "");
}

TEST_F(InitConfig, KnownHostsWithoutHomeUsesAccountDirectory) {
  initConfig();
  EXPECT_TRUE(cfg.KnownHosts.ends_with("/.ssh/known_hosts")) << cfg.KnownHosts;
  EXPECT_FALSE(cfg.KnownHosts.starts_with("/.ssh")) << cfg.KnownHosts;
}

TEST_F(InitConfig, DotEnvFillsWhatTheEnvironmentLeaves) {
  std::ofstream(".env") << "PORT=9000\nSFTP_PORT=22\nSFTP_PORT=2200\nSFTP_TIMEOUT=45s\nSFTP_USERNAME=alice\n"
                           "SFTP_KNOWN_HOSTS=/etc/vt/known_hosts\nSFTP_HOST_KEY='ssh-ed25519 AAAA'\n";
  ::setenv("PORT", "8080", 1);
  ::setenv("SFTP_HOST", "files.local", 1);
  initConfig();
  EXPECT_EQ(cfg.Port, "8080");
  EXPECT_EQ(cfg.SFTPHost, "files.local");
  EXPECT_EQ(cfg.SFTPPort, 22);
  EXPECT_EQ(cfg.TimeoutSec, 30);
  EXPECT_EQ(cfg.SFTPUser, "alice");
  EXPECT_EQ(cfg.KnownHosts, "/etc/vt/known_hosts");
  EXPECT_EQ(cfg.HostKey, "ssh-ed25519 AAAA");
}

TEST_F(InitConfig, ArchiveSettingsTakeTheirDefaultsUnlessTheyParse) {
  struct Case {
    const char* Compression;
    const char* MaxFiles;
    const char* MaxBytes;
    bool Deflate;
    std::int64_t Files;
    std::int64_t Bytes;
  };
  const Case cases[] = {
      {"", "", "", false, 100'000, 0},
      {"deflate", "250", "1048576", true, 250, 1048576},
      {"store", "1", "0", false, 1, 0},
      {"zstd", "0", "-1", false, 100'000, 0},  // no such method; no archive of 0 entries; no negative size
      {"Deflate", "12abc", "1e9", false, 100'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Compression);
    const std::pair<const char*, const char*> vars[] = {
        {"ARCHIVE_COMPRESSION", c.Compression}, {"ARCHIVE_MAX_FILES", c.MaxFiles}, {"ARCHIVE_MAX_BYTES", c.MaxBytes}};
    for (const auto& [name, value] : vars) ::setenv(name, value, 1);
    initConfig();
    EXPECT_EQ(cfg.ArchiveDeflate, c.Deflate);
    EXPECT_EQ(cfg.ArchiveMaxFiles, c.Files);
    EXPECT_EQ(cfg.ArchiveMaxBytes, c.Bytes);
  }
}

}  // namespace
