#include "frame/setting_names.h"

#include <gtest/gtest.h>

namespace {

TEST(SettingNames, ClosestSetting) {
  const std::pair<const char*, const char*> cases[] = {
      {"SFTP_HOSTNAME", "SFTP_HOST"},     // as far from SFTP_USERNAME and SFTP_HOST_KEY; the longer start wins
      {"LINK_SECERT", "LINK_SECRET"},     // two neighbours swapped
      {"sftp_host", "SFTP_HOST"},         // case aside
      {"SFTP_PASSWD", "SFTP_PASSWORD"},
      {"SFTP_USER", "SFTP_USERNAME"},
      {"HTTP_MAX_CONNECTION", "HTTP_MAX_CONNECTIONS"},
      {"ARCHIVE_MAX_FILE", "ARCHIVE_MAX_FILES"},
      {"AUTH_FAIL_BANN", "AUTH_FAIL_BAN"},
      {"LIST_MAX_ENTRY", "LIST_MAX_ENTRIES"},
      {"SFTP_PRIVATE_KEY_PASSWORD", "SFTP_PRIVATE_KEY_PASSPHRASE"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(closestSetting(name), want) << name;
}

TEST(SettingNames, WhatIsFlagged) {
  const std::string_view names[] = {
      "SFTP_HOSTNAME",   "LINK_SECERT", "sftp_host",   "Http_Idle_Timeout", "HTTP_ACCESS_LOG", "ARCHIVE_COMPRESS",
      "API_TOKEN",       "SFTP_PORT",   "API_KEY",     "PORT",              "PATH",            "HOME",
      "HTTP_PROXY",      "http_proxy",  "HTTPS_PROXY", "https_proxy",       "NO_PROXY",        "LISTEN_FDS",
      "LISTEN_PID",      "LISTEN_FDNAMES", "PORTS",    "METRIC",            "SFTP_A-B",        "SSH_AUTH_SOCK",
  };
  EXPECT_EQ(unknownSettingWarnings(names), (std::vector<std::string>{
                                               "SFTP_HOSTNAME is read by no setting; did you mean SFTP_HOST?",
                                               "LINK_SECERT is read by no setting; did you mean LINK_SECRET?",
                                               "sftp_host is read by no setting; did you mean SFTP_HOST?",
                                               "Http_Idle_Timeout is read by no setting; did you mean HTTP_IDLE_TIMEOUT?",
                                               "HTTP_ACCESS_LOG is read by no setting; did you mean ACCESS_LOG?",
                                               "ARCHIVE_COMPRESS is read by no setting; did you mean ARCHIVE_COMPRESSION?",
                                               "API_TOKEN is read by no setting; did you mean API_KEY?",
                                               "\"SFTP_A-B\" is read by no setting; did you mean SFTP_MACS?",
                                           }));
}

}  // namespace
