#include "ssh/error_text.h"

#include <gtest/gtest.h>

#include "ssh/algorithms.h"
#include "ssh/login.h"

namespace {

TEST(SshErrorText, Disconnect) {
  EXPECT_EQ(ssh::disconnectText("Received SSH_MSG_DISCONNECT: 15:go away"),
            R"(ssh: disconnect, reason 15: "go away")");
  EXPECT_EQ(ssh::disconnectText("Received SSH_MSG_DISCONNECT: 2:a: b \"c\"\n"),
            R"(ssh: disconnect, reason 2: "a: b \"c\"\n")");
  EXPECT_EQ(ssh::disconnectText("Received SSH_MSG_DISCONNECT: 11:"), R"(ssh: disconnect, reason 11: "")");
  // libssh prints the unsigned reason with %d.
  EXPECT_EQ(ssh::disconnectText("Received SSH_MSG_DISCONNECT: -1:x"),
            R"(ssh: disconnect, reason 4294967295: "x")");
  EXPECT_EQ(ssh::disconnectText("Socket error: disconnected"), std::nullopt);
  EXPECT_EQ(ssh::disconnectText("Received SSH_MSG_DISCONNECT: junk"), std::nullopt);
}

TEST(SshErrorText, NoCommonAlgorithm) {
  const ssh::Offer offer{"kexA,kexB", "ssh-ed25519", "aes128-gcm@openssh.com,aes128-ctr", "hmac-sha2-256", "none"};
  struct Case {
    std::string_view Description;
    std::string_view Want;
  };
  const Case cases[] = {
      {"kex algos", R"(key exchange; we offered: ["kexA" "kexB" "ext-info-c" "kex-strict-c-v00@openssh.com"])"},
      {"server host key algo", R"(host key; we offered: ["ssh-ed25519"])"},
      {"encryption client->server", R"(client to server cipher; we offered: ["aes128-gcm@openssh.com" "aes128-ctr"])"},
      {"encryption server->client", R"(server to client cipher; we offered: ["aes128-gcm@openssh.com" "aes128-ctr"])"},
      {"mac algo client->server", R"(client to server MAC; we offered: ["hmac-sha2-256"])"},
      {"mac algo server->client", R"(server to client MAC; we offered: ["hmac-sha2-256"])"},
      {"compression algo client->server", R"(client to server compression; we offered: ["none"])"},
      {"compression algo server->client", R"(server to client compression; we offered: ["none"])"},
  };
  for (const auto& c : cases) {
    const std::string message =
        "kex error : no match for method " + std::string(c.Description) + ": server [x-1,y-2], client [ours]";
    EXPECT_EQ(ssh::noCommonAlgorithmText(message, offer),
              "ssh: no common algorithm for " + std::string(c.Want) + R"(, peer offered: ["x-1" "y-2"])")
        << c.Description;
  }

  // libssh cuts its messages at 1024 bytes: the cut name is left out.
  EXPECT_EQ(ssh::noCommonAlgorithmText("kex error : no match for method mac algo client->server: server [m-1,m-2,m-", offer),
            R"(ssh: no common algorithm for client to server MAC; we offered: ["hmac-sha2-256"], peer offered: ["m-1" "m-2"])");
  EXPECT_EQ(ssh::noCommonAlgorithmText("kex error : no match for method languages client->server: server [], client []", offer),
            std::nullopt);
  EXPECT_EQ(ssh::noCommonAlgorithmText("kex error : something else", offer), std::nullopt);
}

TEST(SshErrorText, ChannelRejected) {
  EXPECT_EQ(ssh::channelRejectedText(R"(Channel opening failure: channel 43 error (4) no "sessions" for you)"),
            R"(ssh: rejected: resource shortage ("no \"sessions\" for you"))");
  EXPECT_EQ(ssh::channelRejectedText("Channel opening failure: channel 0 error (1) "),
            R"(ssh: rejected: administratively prohibited (""))");
  EXPECT_EQ(ssh::rejectReason(2), "connect failed");
  EXPECT_EQ(ssh::rejectReason(3), "unknown channel type");
  EXPECT_EQ(ssh::rejectReason(0), "unknown reason 0");
  EXPECT_EQ(ssh::rejectReason(77), "unknown reason 77");
  EXPECT_EQ(ssh::channelRejectedText("Channel request subsystem failed"), std::nullopt);
}

TEST(SshErrorText, HandshakeCausePrefersTheFirstCause) {
  const ssh::Offer offer = ssh::defaultOffer();
  const std::string kex = "kex error : no match for method server host key algo: server [ssh-rsa], client [ssh-ed25519]";
  // A later "Socket error" must not hide the negotiation failure (libssh overwrites its error).
  EXPECT_EQ(ssh::handshakeFailureText({kex, "Socket error: Success"}, "Socket error: Success", true,
                                      ssh::Offer{"k", "ssh-ed25519", "c", "m", "none"}),
            R"(ssh: no common algorithm for host key; we offered: ["ssh-ed25519"], peer offered: ["ssh-rsa"])");
  EXPECT_EQ(ssh::handshakeFailureText({"Socket error: disconnected", "Received SSH_MSG_DISCONNECT: 2:bye"}, "", true, offer),
            R"(ssh: disconnect, reason 2: "bye")");
  // Without the server's identification line, the server closed first.
  EXPECT_EQ(ssh::handshakeFailureText({"Socket error: Connection reset by peer"}, "", false, offer), "EOF");
  EXPECT_EQ(ssh::handshakeFailureText({}, "Socket error: disconnected", false, offer), "EOF");
  EXPECT_EQ(ssh::handshakeFailureText({"Receiving banner: too large banner"}, "", false, offer),
            "ssh: overflow reading version string");
  EXPECT_EQ(ssh::handshakeFailureText({"Socket error: disconnected"}, "Socket error: disconnected", true, offer), "EOF");
  EXPECT_EQ(ssh::handshakeFailureText({"Signature verification failed", "x"}, "y", true, offer),
            "Signature verification failed");
  EXPECT_EQ(ssh::handshakeFailureText({}, "y", true, offer), "y");
}

TEST(SshErrorText, Authentication) {
  const std::string prefix = "ssh: unable to authenticate, attempted methods ";
  const unsigned pk = SSH_AUTH_METHOD_PUBLICKEY;
  const unsigned pw = SSH_AUTH_METHOD_PASSWORD;
  const unsigned ki = SSH_AUTH_METHOD_INTERACTIVE;
  struct Case {
    ssh::LoginAttempt Attempt;
    std::string Text;
  };
  const Case cases[] = {
      // A server that takes passwords alone: nothing more to say.
      {{{"none", "password"}, pw, false}, prefix + "[none password], no supported methods remain"},
      {{{"none", "password"}, pw, true}, prefix + "[none password], no supported methods remain"},
      {{{"none"}, pk, false},
       prefix + "[none], no supported methods remain; the server accepts publickey; tried nothing (no private key is configured)"},
      {{{"none", "keyboard-interactive"}, pk | ki, false},
       prefix + "[none keyboard-interactive], no supported methods remain; the server accepts publickey, "
                "keyboard-interactive; tried keyboard-interactive (no private key is configured)"},
      {{{"none", "publickey", "password", "keyboard-interactive"}, pk | pw | ki, true},
       prefix + "[none publickey password keyboard-interactive], no supported methods remain; the server accepts "
                "publickey, password, keyboard-interactive; tried publickey, password, keyboard-interactive"},
      {{{"none"}, SSH_AUTH_METHOD_HOSTBASED, true},
       prefix + "[none], no supported methods remain; the server accepts hostbased; tried nothing"},
  };
  for (const Case& c : cases) EXPECT_EQ(ssh::authFailureText(c.Attempt), c.Text);
}

TEST(SshLogin, KeyboardInteractiveAnswersOnlyOnePasswordQuestion) {
  using ssh::KbdintAnswer;
  struct Case {
    std::vector<ssh::Prompt> Prompts;
    bool PasswordSent;
    KbdintAnswer Answer;
  };
  const Case cases[] = {
      {{}, false, KbdintAnswer::Nothing},
      {{}, true, KbdintAnswer::Nothing},
      {{{"Password: ", false}}, false, KbdintAnswer::Password},
      // The same question again after the password went: the password was wrong.
      {{{"Password: ", false}}, true, KbdintAnswer::GiveUp},
      {{{"User name: ", true}}, false, KbdintAnswer::MoreThanAPassword},
      {{{"Password: ", false}, {"Verification code: ", false}}, false, KbdintAnswer::MoreThanAPassword},
  };
  for (const Case& c : cases) EXPECT_EQ(ssh::answerFor(c.Prompts, c.PasswordSent), c.Answer) << c.Prompts.size();
}

TEST(SshAlgorithms, OfferPutsGcmFirstAndHostKeysFollowAcceptedTypes) {
  const ssh::Offer offer = ssh::defaultOffer();
  const auto ciphers = offer.sent(ssh::kCipherClientToServer);
  ASSERT_GE(ciphers.size(), 3u);
  EXPECT_EQ(ciphers[0], "aes128-gcm@openssh.com");
  EXPECT_EQ(ciphers[1], "aes256-gcm@openssh.com");
  EXPECT_EQ(ciphers[2], "chacha20-poly1305@openssh.com");

  const std::string& hostKeys = offer.HostKeys;
  EXPECT_EQ(ssh::hostKeyAlgorithmsFor({"ssh-ed25519"}, hostKeys), "ssh-ed25519");
  EXPECT_EQ(ssh::hostKeyAlgorithmsFor({"ssh-rsa"}, hostKeys), "rsa-sha2-512,rsa-sha2-256");
  // The offer's order of preference, whatever the order of the keys.
  EXPECT_EQ(ssh::hostKeyAlgorithmsFor({"ssh-rsa", "ecdsa-sha2-nistp256", "ssh-ed25519"}, hostKeys),
            "ssh-ed25519,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256");
  EXPECT_EQ(ssh::hostKeyAlgorithmsFor({"ssh-dss"}, hostKeys), "");
  EXPECT_EQ(ssh::hostKeyAlgorithmsFor({}, hostKeys), "");
  // An older server's SHA-1 signatures, once the operator allows them.
  EXPECT_EQ(ssh::hostKeyAlgorithmsFor({"ssh-rsa"}, hostKeys + ",ssh-rsa"), "rsa-sha2-512,rsa-sha2-256,ssh-rsa");
}

TEST(SshAlgorithms, OperatorSettingsAddOrReplace) {
  using ssh::AlgorithmList;
  const ssh::Offer defaults = ssh::defaultOffer();
  struct Case {
    AlgorithmList List;
    std::string Setting;
    std::string Want;  // the list afterwards; empty: refused, offer unchanged
    std::string Err;
  };
  const Case cases[] = {
      {AlgorithmList::KeyExchange, "+diffie-hellman-group14-sha1", defaults.KeyExchange + ",diffie-hellman-group14-sha1", ""},
      {AlgorithmList::HostKeys, "+ssh-rsa", defaults.HostKeys + ",ssh-rsa", ""},
      {AlgorithmList::Macs, "+hmac-sha1,hmac-sha2-256", defaults.Macs + ",hmac-sha1", ""},
      {AlgorithmList::Ciphers, "aes256-ctr,aes128-cbc", "aes256-ctr,aes128-cbc", ""},
      {AlgorithmList::Ciphers, "+aes128-ctr", defaults.Ciphers, ""},
      {AlgorithmList::Macs, "+hmac-sha1,hmac-nonsense", "", R"(unknown algorithm "hmac-nonsense")"},
      {AlgorithmList::KeyExchange, "ssh-rsa", "", R"(unknown algorithm "ssh-rsa")"},
      {AlgorithmList::Ciphers, "aes128-ctr,,aes256-ctr", "", R"(unknown algorithm "")"},
      {AlgorithmList::Ciphers, "+", "", "an empty list"},
  };
  for (const Case& c : cases) {
    ssh::Offer offer = defaults;
    auto applied = ssh::applyAlgorithmSetting(offer, c.List, c.Setting);
    const std::string* list = c.List == AlgorithmList::KeyExchange ? &offer.KeyExchange
                              : c.List == AlgorithmList::HostKeys  ? &offer.HostKeys
                              : c.List == AlgorithmList::Ciphers   ? &offer.Ciphers
                                                                   : &offer.Macs;
    if (c.Err.empty()) {
      ASSERT_TRUE(applied) << c.Setting << ": " << applied.error().Text;
      EXPECT_EQ(*list, c.Want) << c.Setting;
    } else {
      ASSERT_FALSE(applied) << c.Setting;
      EXPECT_EQ(applied.error().Text, c.Err) << c.Setting;
      EXPECT_EQ(offer.Macs, defaults.Macs);
      EXPECT_EQ(offer.KeyExchange, defaults.KeyExchange);
      EXPECT_EQ(offer.Ciphers, defaults.Ciphers);
    }
  }
}

}  // namespace
