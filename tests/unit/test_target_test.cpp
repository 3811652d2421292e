#include "api/test_target.h"

#include <gtest/gtest.h>

TEST(TestTarget, PolicyDecidesWhichTargetsTheConnectionTestMayDial) {
  struct Case {
    const char* Policy;
    const char* Host;
    std::int64_t Port;
    bool Allowed;
  };
  const Case cases[] = {
      {"", "anything", 1, true},
      {"any", "10.0.0.1", 22, true},
      {"none", "sftp.example.com", 22, false},
      {"*.example.com:22", "sftp.example.com", 22, true},
      {"*.example.com:22", "SFTP.Example.COM", 22, true},
      {"*.example.com:22", "sftp.example.com", 2222, false},
      {"*.example.com:22", "example.com", 22, false},
      {"*.example.com:22", "evil.com", 22, false},
      {"10.0.0.5:*, backup.lan:2223", "backup.lan", 2223, true},
      {"10.0.0.5:*, backup.lan:2223", "10.0.0.5", 65535, true},
      {"10.0.0.5:*, backup.lan:2223", "10.0.0.6", 22, false},
      // A mistyped item (no port) allows nothing.
      {"sftp.example.com", "sftp.example.com", 22, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testTargetAllowed(c.Policy, c.Host, c.Port), c.Allowed) << c.Policy << " " << c.Host << ":" << c.Port;
  }
}

TEST(TestTarget, OnlyNoneRefusesTheCallersOwnLogin) {
  const std::pair<const char*, bool> cases[] = {
      {"", true}, {"any", true}, {"*.example.com:22", true}, {"none", false}, {" none ", false}};
  for (const auto& [policy, allowed] : cases) EXPECT_EQ(testLoginAllowed(policy), allowed) << policy;
}
