#include "ssh/address.h"

#include <gtest/gtest.h>

#include "ssh/host_key.h"

namespace {

TEST(SshAddress, ChecksEndpointsLikeTheNetworkLayer) {
  struct Case {
    std::string_view Host;
    std::int64_t Port;
    std::string_view DialHost;
    std::uint16_t DialPort;
    std::string_view Err;  // empty: no error
  };
  const Case cases[] = {
      {"127.0.0.1", 2222, "127.0.0.1", 2222, ""},
      {"sftp.example.com", 22, "sftp.example.com", 22, ""},
      {"[::1]", 2222, "::1", 2222, ""},
      {"[2001:db8::1]", 22, "2001:db8::1", 22, ""},
      {"[fe80::1%eth0]", 22, "fe80::1%eth0", 22, ""},
      {"", 22, "", 22, ""},
      {" ", 22, " ", 22, ""},  // a blank host is passed on, and fails to resolve
      {"host", 0, "host", 0, ""},
      {"host", 65535, "host", 65535, ""},
      {"::1", 22, "", 0, "address ::1:22: too many colons in address"},
      {"2001:db8::1", 2223, "", 0, "address 2001:db8::1:2223: too many colons in address"},
      {"[::1]x", 22, "", 0, "address [::1]x:22: missing port in address"},
      {"[::1]:22", 33, "", 0, "address [::1]:22:33: too many colons in address"},
      {"[::1", 22, "", 0, "address [::1:22: missing ']' in address"},
      {"a[b", 22, "", 0, "address a[b:22: unexpected '[' in address"},
      {"a]b", 22, "", 0, "address a]b:22: unexpected ']' in address"},
      {"host", -5, "", 0, "address -5: invalid port"},
      {"host", 65536, "", 0, "address 65536: invalid port"},
      {"host", 9223372036854775807, "", 0, "address 9223372036854775807: invalid port"},
  };
  for (const auto& c : cases) {
    const ssh::Endpoint endpoint{std::string(c.Host), c.Port};
    auto got = ssh::checkEndpoint(endpoint);
    if (c.Err.empty()) {
      ASSERT_TRUE(got) << endpoint.text() << ": " << got.error().Text;
      EXPECT_EQ(got->Host, c.DialHost) << endpoint.text();
      EXPECT_EQ(got->Port, c.DialPort) << endpoint.text();
    } else {
      ASSERT_FALSE(got) << endpoint.text();
      EXPECT_EQ(got.error().Text, c.Err);
    }
  }
}

TEST(SshAddress, JoinAndKnownHostsNames) {
  EXPECT_EQ(ssh::joinHostPort("127.0.0.1", "22"), "127.0.0.1:22");
  EXPECT_EQ(ssh::joinHostPort("::1", "2222"), "[::1]:2222");

  // known_hosts writes the bare host for port 22 only.
  EXPECT_EQ(ssh::knownHostsName("Example.COM", 22), "example.com");
  EXPECT_EQ(ssh::knownHostsName("127.0.0.1", 2222), "[127.0.0.1]:2222");
  EXPECT_EQ(ssh::knownHostsName("::1", 2222), "[::1]:2222");
  EXPECT_EQ(ssh::knownHostsName("::1", 22), "::1");
}

TEST(SshAddress, HostKeyList) {
  auto keys = ssh::parseKeyList(
      " ssh-ed25519 AAAA1 comment here ,\nssh-rsa\tAAAA2\r\n,, ecdsa-sha2-nistp256 AAAA3\n");
  ASSERT_TRUE(keys) << keys.error().Text;
  ASSERT_EQ(keys->size(), 3u);
  EXPECT_EQ((*keys)[0].Type, "ssh-ed25519");
  EXPECT_EQ((*keys)[0].Base64, "AAAA1");
  EXPECT_EQ((*keys)[1].Type, "ssh-rsa");
  EXPECT_EQ((*keys)[1].Base64, "AAAA2");
  EXPECT_EQ((*keys)[2].Base64, "AAAA3");

  EXPECT_TRUE(ssh::parseKeyList("")->empty());
  EXPECT_TRUE(ssh::parseKeyList(" , \n")->empty());
  auto bad = ssh::parseKeyList("ssh-ed25519 AAAA1,ssh-ed25519");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text, R"(ssh: accepted host key "ssh-ed25519" has no key data)");
}

}  // namespace
