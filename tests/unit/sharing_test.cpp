// The pure parts of sharing one folder safely: the client's view of a path under the shared
// folder, signed links and the proxies trusted to name the client.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "frame/signed_link.h"
#include "http/trusted_proxies.h"
#include "remote/shared_folder.h"

namespace {

TEST(SharedFolder, ClientPathsNeverClimbAboveTheFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {".", "/"},
      {"..", "/"},
      {"/../..", "/"},
      {"a/../../b", "/b"},
      {"//x", "/x"},
      {"x/", "/x"},
      {"/a/./b/../c", "/a/c"},
      {"../a/..", "/"},
      {"a\\..\\b", "/a\\..\\b"},  // '\' is a byte of a name here
  };
  for (const auto& [asked, shown] : cases) EXPECT_EQ(remote::shared::clientPath(asked), shown) << asked;
}

TEST(SharedFolder, ServerPathsAndInsideness) {
  using remote::shared::inside;
  using remote::shared::serverPath;
  EXPECT_EQ(serverPath("/srv/share", "/"), "/srv/share");
  EXPECT_EQ(serverPath("/srv/share", "/a/b"), "/srv/share/a/b");
  EXPECT_EQ(serverPath("share", "/a"), "share/a");
  EXPECT_EQ(serverPath("/", "/a"), "/a");
  EXPECT_EQ(remote::shared::folderSetting("/srv/share//"), "/srv/share");
  EXPECT_EQ(remote::shared::folderSetting("/"), "/");
  EXPECT_TRUE(inside("/srv/share", "/srv/share"));
  EXPECT_TRUE(inside("/srv/share/a", "/srv/share"));
  EXPECT_FALSE(inside("/srv/shared", "/srv/share"));  // a sibling with the folder's name as prefix
  EXPECT_FALSE(inside("/srv", "/srv/share"));
  EXPECT_TRUE(inside("/etc", "/"));
}

TEST(SharedFolder, LinkTargetsShowNoServerPathAndNeverLeadOutside) {
  struct Case {
    const char* Folder;
    const char* Link;
    const char* Target;
    std::optional<std::string> Shown;
  };
  const Case cases[] = {
      {"/srv/pub", "/srv/pub/a/link", "b.txt", "b.txt"},
      {"/srv/pub", "/srv/pub/a/link", "../b.txt", "../b.txt"},
      {"/srv/pub", "/srv/pub/a/link", "../../b.txt", std::nullopt},  // climbs above the folder
      {"/srv/pub", "/srv/pub/link", "x/../../pub/b", std::nullopt},  // by text, even back into it
      {"/srv/pub", "/srv/pub/a/b/link", "/srv/pub/a/c/f", "../c/f"},
      {"/srv/pub", "/srv/pub/a/link", "/srv/pub/a/f", "f"},
      {"/srv/pub", "/srv/pub/a/link", "/srv/pub/a", "."},
      {"/srv/pub", "/srv/pub/link", "/srv/pub//x/./y/", "x/y"},
      {"/srv/pub", "/srv/pub/link", "/srv/public/x", std::nullopt},  // a sibling sharing the prefix
      {"/srv/pub", "/srv/pub/link", "/etc/passwd", std::nullopt},
      {"/srv/pub", "/srv/pub/link", "/srv/pub/../x", std::nullopt},
      {"/srv/pub", "/srv/pub/link", "", std::nullopt},
      {"/srv/pub", "/srv/other/link", "x", std::nullopt},  // a link outside is no link of the folder
      {"/", "/a/link", "/etc/passwd", "../etc/passwd"},
      {"/", "/link", "../x", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(remote::shared::linkTarget(c.Folder, c.Link, c.Target), c.Shown) << c.Link << " -> " << c.Target;
  }
}

TEST(SignedLink, SignatureIsBase64urlHmacOverRoutePathAndExpiry) {
  // Known answer: HMAC-SHA256("secret", "/r\0/a b\01700000000"), base64url without padding.
  const std::string sig = links::signature("secret", "/r", "/a b", 1700000000);
  EXPECT_EQ(sig, "HaybYtNNnXCWYxzvSuymPFYGjKk0-HNbRB57yV-gCKM");
  EXPECT_EQ(links::url("secret", "/r", "/a b&c=%", 5),
            "/r?path=/a%20b%26c%3D%25&expires=5&signature=" + links::signature("secret", "/r", "/a b&c=%", 5));
  using links::Check;
  EXPECT_EQ(links::check("secret", "/r", "/a b", "1700000000", sig, 1699999999), Check::Valid);
  EXPECT_EQ(links::check("secret", "/r", "/a b", "1700000000", sig, 1700000000), Check::Expired);
  EXPECT_EQ(links::check("secret", "/r", "/a c", "1700000000", sig, 0), Check::Invalid);
  EXPECT_EQ(links::check("secret", "/s", "/a b", "1700000000", sig, 0), Check::Invalid);
  EXPECT_EQ(links::check("other", "/r", "/a b", "1700000000", sig, 0), Check::Invalid);
  EXPECT_EQ(links::check("secret", "/r", "/a b", "17e8", sig, 0), Check::Invalid);
  EXPECT_EQ(links::check("secret", "/r", "/a b", "1700000000", sig.substr(1), 0), Check::Invalid);
}

// Each key's links are signed with a secret of its own, so a link works only under the name it
// was made for; the default key's links are the same as before keys had names.
TEST(SignedLink, EachKeySignsWithItsOwnSecret) {
  const links::Signer signer("secret", 3600);
  EXPECT_EQ(signer.url("/r", "/a", 5), links::url("secret", "/r", "/a", 5));
  const std::string url = signer.url("/r", "/a b", 1700000000, "team-a");
  const std::string sig = url.substr(url.find("&signature=") + 11);
  EXPECT_EQ(url, "/r?path=/a%20b&expires=1700000000&key=team-a&signature=" + sig);
  EXPECT_EQ(sig, links::signature(links::keySecret("secret", "team-a"), "/r", "/a b", 1700000000));
  using links::Check;
  EXPECT_EQ(signer.check("/r", "/a b", "1700000000", sig, 0, "team-a"), Check::Valid);
  EXPECT_EQ(signer.check("/r", "/a b", "1700000000", sig, 0, "team-b"), Check::Invalid);
  EXPECT_EQ(signer.check("/r", "/a b", "1700000000", sig, 0), Check::Invalid);
  EXPECT_EQ(links::Signer("other", 3600).check("/r", "/a b", "1700000000", sig, 0, "team-a"), Check::Invalid);
  const std::string defaultSig = links::signature("secret", "/r", "/a b", 1700000000);
  EXPECT_EQ(signer.check("/r", "/a b", "1700000000", defaultSig, 0), Check::Valid);
  EXPECT_EQ(signer.check("/r", "/a b", "1700000000", defaultSig, 0, "default"), Check::Valid);
  EXPECT_EQ(signer.check("/r", "/a b", "1700000000", defaultSig, 0, "team-a"), Check::Invalid);
  EXPECT_NE(links::keySecret("secret", "team-a"), links::keySecret("secret", "team-b"));
  EXPECT_EQ(links::keySecret("secret", "default"), "secret");
}

TEST(TrustedProxies, BlocksAndTheLastForwardedEntry) {
  auto proxies = http::TrustedProxies::parse(" 10.0.0.0/8, 192.168.1.7 ,fd00::/8,");
  ASSERT_TRUE(proxies);
  const std::pair<const char*, bool> cases[] = {{"10.1.2.3", true},        {"11.0.0.1", false}, {"192.168.1.7", true},
                                                {"192.168.1.8", false},    {"fd12::1", true},   {"fe80::1", false},
                                                {"::ffff:10.0.0.1", true}, {"junk", false}};
  for (const auto& [address, trusted] : cases) EXPECT_EQ(proxies->trusts(address), trusted) << address;

  http::Request r;
  r.Fields = {{"X-Forwarded-For", "6.6.6.6"}, {"x-forwarded-for", "1.1.1.1, 2.2.2.2"}};
  EXPECT_EQ(proxies->clientOf("10.0.0.1", r), "2.2.2.2");
  EXPECT_EQ(proxies->clientOf("8.8.8.8", r), "8.8.8.8");
  r.Fields = {{"X-Forwarded-For", "1.1.1.1, not-an-address"}};
  EXPECT_EQ(proxies->clientOf("10.0.0.1", r), "10.0.0.1");

  // A signed prefix length would make "::/-0" a block of every address.
  using namespace std::string_view_literals;
  const std::string_view bad[] = {"10.0.0.0/33", "::/129", "host.example", "10.0.0.1/x", "::/-0", "0.0.0.0/+0",
                                  "10.0.0.0/",   "10.0.0.1\0/8"sv};
  for (const std::string_view list : bad) EXPECT_FALSE(http::TrustedProxies::parse(list)) << list;
  EXPECT_FALSE(proxies->trusts("10.0.0.1\0junk"sv));
  EXPECT_TRUE(http::TrustedProxies::parse("")->empty());
}

}  // namespace
