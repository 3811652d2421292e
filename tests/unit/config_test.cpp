#include "frame/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "frame/settings_table.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// initConfig reads the process's own variables and ./.env: this runs each test in a fresh
// folder with every setting, HOME and every variable with a settings prefix unset, and puts
// them back afterwards.
class InitConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto prefixes = settingPrefixes();
    std::vector<std::string> names = {"HOME"};
    for (const Setting& s : settingsTable()) names.emplace_back(s.Name);
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view name = std::string_view(*e).substr(0, std::string_view(*e).find('='));
      if (std::ranges::any_of(prefixes, [&](std::string_view p) { return name.starts_with(p); })) {
        names.emplace_back(name);
      }
    }
    for (const std::string& name : names) {
      const char* v = std::getenv(name.c_str());
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    for (const std::string& name : names) ::unsetenv(name.c_str());
    std::string tmpl = (fs::temp_directory_path() / "vt_init_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    oldCwd_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(oldCwd_);
    fs::remove_all(dir_);
    for (const char* name : set_) ::unsetenv(name);
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
    }
    cfg = Config{};
  }

  // Sets a variable for this test only.
  void set(const char* name, const char* value) {
    ::setenv(name, value, 1);
    set_.push_back(name);
  }
  static void dotenv(std::string_view text) { std::ofstream(".env") << text; }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::vector<const char*> set_;
  fs::path dir_;
  fs::path oldCwd_;
};

TEST_F(InitConfig, Defaults) {
  set("HOME", "/home/tester");
  initConfig();
  EXPECT_EQ(configWarnings(), std::vector<std::string>{});
  EXPECT_EQ(cfg.Port, "8099");
  EXPECT_EQ(cfg.APIKey, "");
  EXPECT_EQ(cfg.SFTPHost, "sftp.example.internal");
  EXPECT_EQ(cfg.SFTPPort, 2223);
  EXPECT_EQ(cfg.SFTPUser, "reader");
  EXPECT_EQ(cfg.SFTPPassword, "");
  EXPECT_EQ(cfg.TimeoutSec, 30);
  EXPECT_EQ(cfg.KnownHosts, "/home/tester/.ssh/known_hosts");
  EXPECT_EQ(cfg.HostKey, "");
  EXPECT_EQ(cfg.SFTPTestOverrides, "any");
  EXPECT_EQ(cfg.SFTPMaxStartups, 8);
  EXPECT_EQ(cfg.ContentMaxBytes, 16 << 20);
  EXPECT_EQ(cfg.LinkMaxAgeSec, 7 * 86400);
  EXPECT_FALSE(cfg.AccessLog);
  EXPECT_FALSE(cfg.Metrics);
  EXPECT_EQ(cfg.ArchiveCompression, "store");
  EXPECT_FALSE(cfg.ArchiveDeflate);
}

TEST_F(InitConfig, KnownHostsWithoutHomeUsesAccountDirectory) {
  initConfig();
  EXPECT_TRUE(cfg.KnownHosts.ends_with("/.ssh/known_hosts")) << cfg.KnownHosts;
  EXPECT_FALSE(cfg.KnownHosts.starts_with("/.ssh")) << cfg.KnownHosts;
}

TEST_F(InitConfig, DotEnvFillsWhatTheEnvironmentLeaves) {
  dotenv("PORT=9000\nSFTP_PORT=22\nSFTP_PORT=2200\nSFTP_TIMEOUT=45s\nSFTP_USERNAME=alice\n"
         "SFTP_KNOWN_HOSTS=/etc/vt/known_hosts\nSFTP_HOST_KEY='ssh-ed25519 AAAA'\n");
  set("PORT", "8080");
  set("SFTP_HOST", "files.local");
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
    set("ARCHIVE_COMPRESSION", c.Compression);
    set("ARCHIVE_MAX_FILES", c.MaxFiles);
    set("ARCHIVE_MAX_BYTES", c.MaxBytes);
    initConfig();
    EXPECT_EQ(cfg.ArchiveDeflate, c.Deflate);
    EXPECT_EQ(cfg.ArchiveMaxFiles, c.Files);
    EXPECT_EQ(cfg.ArchiveMaxBytes, c.Bytes);
  }
}

TEST_F(InitConfig, SwitchesTakeOnAndOffWordsElseTheirDefault) {
  struct Case {
    const char* Value;
    bool On;
    bool Warned;
  };
  const Case cases[] = {
      {"1", true, false},   {"TRUE", true, false},  {"yes", true, false}, {"On", true, false},
      {"0", false, false},  {"False", false, false}, {"NO", false, false}, {"off", false, false},
      {"2", false, true},   {"enabled", false, true}, {"on # please", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Value);
    set("ACCESS_LOG", c.Value);
    set("METRICS", c.Value);
    const ConfigReading r = readConfig();
    EXPECT_EQ(r.Settings.AccessLog, c.On);
    EXPECT_EQ(r.Settings.Metrics, c.On);
    const std::string ignored = std::string("ACCESS_LOG is ignored: its value \"") + c.Value +
                                "\" is neither on (1, true, yes, on) nor off (0, false, no, off); using 0";
    EXPECT_EQ(std::ranges::count(r.Warnings, ignored), c.Warned ? 1 : 0);
  }
}

// The warnings in order: .env lines, then each setting in the table's order (a comment in its
// value, then a value not taken), then variables no setting reads. A secret's value never shows.
TEST_F(InitConfig, WarningsNameTheSettingAndTheValueUnlessSecret) {
  dotenv("SFTP_PORT=22 # ssh\nLINK_SECRET=s3cret #1\nLINK_SECERT=x\nexport SFTP_HOST=y\n"
         "SFTP_POOL_SIZE=five\n");
  set("HTTP_MAX_CONNECTIONS", "-1");
  set("SFTP_HOSTNAME", "files.example.com");
  set("HTTP_PROXY", "http://proxy:3128");
  set("ARCHIVE_COMPRESSION", "zstd");
  const ConfigReading r = readConfig();
  ASSERT_GE(r.Warnings.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(r.Warnings.begin(), r.Warnings.begin() + 7),
            (std::vector<std::string>{
                ".env line 4 is ignored: \"export SFTP_HOST\" is no variable name, so no setting reads it",
                "SFTP_PORT looks like it holds a comment after its value (\" #\"); a comment must be on its own "
                "line, or it is part of the value",
                "SFTP_PORT is ignored: its value \"22 # ssh\" is not a whole number; using 2223",
                "SFTP_POOL_SIZE is ignored: its value \"five\" is not a whole number; using 0",
                "HTTP_MAX_CONNECTIONS is ignored: its value \"-1\" is out of range (0 to 1000000); using 1024",
                "LINK_SECRET looks like it holds a comment after its value (\" #\"); a comment must be on its own "
                "line, or it is part of the value",
                "ARCHIVE_COMPRESSION is ignored: its value \"zstd\" is neither store nor deflate; using store",
            }));
  // Then the names no setting reads, in the environment's order.
  std::vector<std::string> unknown(r.Warnings.begin() + 7, r.Warnings.end());
  std::ranges::sort(unknown);
  EXPECT_EQ(unknown, (std::vector<std::string>{
                         "LINK_SECERT is read by no setting; did you mean LINK_SECRET?",
                         "SFTP_HOSTNAME is read by no setting; did you mean SFTP_HOST?",
                     }));
  EXPECT_EQ(r.Settings.LinkSecret, "s3cret #1");  // warned of, and still the value as written
  for (const std::string& w : r.Warnings) EXPECT_EQ(w.find("s3cret"), std::string::npos) << w;
}

}  // namespace
