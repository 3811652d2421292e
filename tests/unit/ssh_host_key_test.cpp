#include "ssh/host_key.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "ssh/libssh_log.h"

namespace {

constexpr const char* kKeyA = "AAAAC3NzaC1lZDI1NTE5AAAAIBtAgT1tRd1MEWY73i0wT1EQ1egeEdZAALieatAVHiqL";
constexpr const char* kKeyB = "AAAAC3NzaC1lZDI1NTE5AAAAIFeBHiJWyUVLDtqL5Utb2YNmZy5KGhxmcx4VXfyeH4FL";
constexpr const char* kEcdsa =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBCDYTtfA+gSDh0UOml05p7ia/jOaOCfzJuWCQQyJRVBiz"
    "kWkutEx0Ot16BBhNczDa1a95sCAJReXCnMibBTviUg=";
// "[127.0.0.1]:2222" hashed with the salt 00 01 .. 13, as `ssh-keygen -H` writes it.
constexpr const char* kHashedLocal2222 = "|1|AAECAwQFBgcICQoLDA0ODxAREhM=|zKYaAqmSav3Qxr2sffNqWFIcbe4=";

ssh::KeyPtr key(const char* base64, enum ssh_keytypes_e type = SSH_KEYTYPE_ED25519) {
  ssh_key k = nullptr;
  EXPECT_EQ(ssh_pki_import_pubkey_base64(base64, type, &k), SSH_OK);
  return ssh::KeyPtr(k);
}

class KnownHostsFile : public ::testing::Test {
 protected:
  void SetUp() override { ssh::ensureLibssh(); }
  void TearDown() override { std::filesystem::remove(path_); }

  std::string write(const std::string& text) {
    std::ofstream(path_) << text;
    return path_;
  }

  // Loads for 127.0.0.1:port and checks the server key.
  std::string check(const ssh::HostKeyPolicy& policy, ssh_key server, std::uint16_t port = 2222, bool extra = true) {
    auto accepted = ssh::AcceptedKeys::load(policy, "127.0.0.1", port, extra);
    if (!accepted) return "load: " + accepted.error().Text;
    auto ok = accepted->check(server);
    return ok ? "ok" : ok.error().Text;
  }

  std::string path_ = (std::filesystem::temp_directory_path() /
                       ("ssh_host_key_test_" + std::to_string(::getpid()))).string();
};

TEST_F(KnownHostsFile, AcceptsMatchingEntriesOnly) {
  const auto a = key(kKeyA);
  struct Case {
    std::string File;
    std::uint16_t Port;
    bool Ok;
  };
  const Case cases[] = {
      {"[127.0.0.1]:2222 ssh-ed25519 " + std::string(kKeyA) + "\n", 2222, true},
      {"# comment\n\n  [127.0.0.1]:2222\tssh-ed25519 " + std::string(kKeyA) + " a comment\r\n", 2222, true},
      {"other,[127.0.0.1]:2222 ssh-ed25519 " + std::string(kKeyA) + "\n", 2222, true},
      {std::string(kHashedLocal2222) + " ssh-ed25519 " + kKeyA + "\n", 2222, true},
      {"127.0.0.1 ssh-ed25519 " + std::string(kKeyA) + "\n", 22, true},
      // The bare host stands for port 22 only, and a port is not a wildcard.
      {"127.0.0.1 ssh-ed25519 " + std::string(kKeyA) + "\n", 2222, false},
      {"[127.0.0.1]:2223 ssh-ed25519 " + std::string(kKeyA) + "\n", 2222, false},
      {std::string(kHashedLocal2222) + " ssh-ed25519 " + kKeyA + "\n", 2223, false},
      // An unreadable line does not spoil the file.
      {"[127.0.0.1]:2222 ssh-foo AAAA\n[127.0.0.1]:2222 ssh-ed25519 " + std::string(kKeyA) + "\n", 2222, true},
  };
  for (const auto& c : cases) {
    const std::string got = check({write(c.File), "", "SFTP_HOST_KEY"}, a.get(), c.Port);
    EXPECT_EQ(got == "ok", c.Ok) << c.File << " -> " << got;
  }
}

TEST_F(KnownHostsFile, FailureTextsNameTheAddressAndTheRemedy) {
  const auto a = key(kKeyA);
  const std::string offered = "ssh-ed25519 SHA256:";

  const std::string none = check({write(""), "", "SFTP_HOST_KEY"}, a.get());
  EXPECT_TRUE(none.starts_with("ssh: host key for [127.0.0.1]:2222 is not accepted (no known key; the server offered " +
                               offered))
      << none;
  EXPECT_TRUE(none.ends_with("); add it with: ssh-keyscan -p 2222 127.0.0.1 | tee -a " + path_)) << none;
  // A missing file lists no key, like an empty one.
  EXPECT_NE(check({path_ + ".missing", "", "SFTP_HOST_KEY"}, a.get()).find("(no known key;"), std::string::npos);

  const std::string changed =
      check({write("[127.0.0.1]:2222 ssh-ed25519 " + std::string(kKeyB) + "\n"), "", "SFTP_HOST_KEY"}, a.get());
  EXPECT_TRUE(changed.starts_with("ssh: host key for [127.0.0.1]:2222 has changed: the server offered " + offered))
      << changed;
  EXPECT_NE(changed.find("ssh-keygen -R \"[127.0.0.1]:2222\" -f " + path_), std::string::npos) << changed;

  // A known key of another type is no match, and not a change either.
  const std::string otherType =
      check({write("[127.0.0.1]:2222 ecdsa-sha2-nistp256 " + std::string(kEcdsa) + "\n"), "", "SFTP_HOST_KEY"}, a.get());
  EXPECT_NE(otherType.find("is not accepted (no known key;"), std::string::npos) << otherType;

  const std::string extraChanged = check({"", "ssh-ed25519 " + std::string(kKeyB), "SFTP_HOST_KEY"}, a.get());
  EXPECT_TRUE(extraChanged.ends_with("if the change is expected, replace the key in SFTP_HOST_KEY")) << extraChanged;
}

TEST_F(KnownHostsFile, ExtraKeys) {
  const auto a = key(kKeyA);
  const std::string list = "ssh-ed25519 " + std::string(kKeyB) + ",\n ssh-ed25519 " + kKeyA + " laptop\n";
  EXPECT_EQ(check({"", list, "SFTP_HOST_KEY"}, a.get()), "ok");
  // Only for the configured address.
  EXPECT_NE(check({"", list, "SFTP_HOST_KEY"}, a.get(), 2222, false), "ok");
  EXPECT_EQ(check({"", "ssh-ed25519 AAAAnotakey", "SFTP_HOST_KEY"}, a.get()),
            R"(load: ssh: cannot read accepted host key "ssh-ed25519 AAAAnotakey" in SFTP_HOST_KEY)");

  auto both = ssh::AcceptedKeys::load({write("[127.0.0.1]:2222 ecdsa-sha2-nistp256 " + std::string(kEcdsa) + "\n"),
                                       list, "SFTP_HOST_KEY"},
                                      "127.0.0.1", 2222, true);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->keyTypes(), (std::vector<std::string>{"ecdsa-sha2-nistp256", "ssh-ed25519"}));
}

}  // namespace

TEST_F(KnownHostsFile, AKeptFileChangedInPlaceIsReadAgain) {
  const std::string a = "[127.0.0.1]:2222 ssh-ed25519 " + std::string(kKeyA) + "\n";
  const std::string b = "[127.0.0.1]:2222 ssh-ed25519 " + std::string(kKeyB) + "\n";
  ASSERT_EQ(a.size(), b.size());
  const std::string path = write(a);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // old enough to be kept
  EXPECT_EQ(check({path, "", "SFTP_HOST_KEY"}, key(kKeyA).get()), "ok");
  EXPECT_EQ(check({path, "", "SFTP_HOST_KEY"}, key(kKeyA).get()), "ok");  // from what was kept
  std::fstream(path, std::ios::in | std::ios::out) << b;  // same file, same size, other key
  EXPECT_EQ(check({path, "", "SFTP_HOST_KEY"}, key(kKeyB).get()), "ok");
  EXPECT_NE(check({path, "", "SFTP_HOST_KEY"}, key(kKeyA).get()), "ok");
}
