#include "dav/href.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/url.h"

namespace {

using Fault = dav::HrefError::Fault;

TEST(DavHref, EncodesEveryByteButUnreservedAndSlash) {
  EXPECT_EQ(dav::encodeHref("/a b/c#d?e%f\"g'h&i:j;k=l+m@n[o]"),
            "/a%20b/c%23d%3Fe%25f%22g%27h%26i%3Aj%3Bk%3Dl%2Bm%40n%5Bo%5D");
  EXPECT_EQ(dav::encodeHref("/Az09-._~/"), "/Az09-._~/");
  EXPECT_EQ(dav::encodeHref("/\xC3\xA9\x7f\x01"), "/%C3%A9%7F%01");

  const std::tuple<const char*, const char*, bool, const char*> cases[] = {
      {"/dav", "/", true, "/dav/"},
      {"/dav", "/", false, "/dav/"},
      {"/dav/", "/a b", false, "/dav/a%20b"},
      {"/dav", "/folder", true, "/dav/folder/"},
      {"/dav", "/folder/", true, "/dav/folder/"},
      {"/dav", "", true, "/dav/"},
  };
  for (const auto& [prefix, path, collection, want] : cases) {
    EXPECT_EQ(dav::hrefFor(prefix, path, collection), want) << prefix << " " << path;
  }
}

TEST(DavHref, PathUnderAPrefix) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/dav", "/"}, {"/dav/", "/"}, {"/dav/a/b", "/a/b"}, {"/dav/a/b/", "/a/b/"},
      {"/davx", std::nullopt}, {"/api/dav", std::nullopt}, {"/", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(dav::pathUnder("/dav", path), want) << path;
  EXPECT_EQ(dav::pathUnder("/dav/", "/dav/x"), "/x");
}

TEST(DavHref, ResolvesDestinationsOfThisServerUnderThePrefix) {
  const std::pair<const char*, const char*> good[] = {
      {"/dav/a%20b", "/a b"},
      {"/dav", "/"},
      {"/dav/folder/", "/folder/"},
      {"http://files.example:8080/dav/x", "/x"},
      {"HTTP://FILES.Example:8080/dav/x", "/x"},
      {"https://files.example:8080/dav/x", "/x"},
      {"http://files.example:8080/dav/a/../b", "/b"},
      {"/dav/./a//b", "/a/b"},
      {"/dav/%23%3F%25%22%27", "/#?%\"'"},
      {"/dav/%C3%A9t%C3%A9", "/\xC3\xA9t\xC3\xA9"},
      {"/dav/a%2Fb", "/a/b"},
  };
  for (const auto& [uri, want] : good) {
    const auto got = dav::resolveHref(uri, "files.example:8080", "/dav");
    ASSERT_TRUE(got) << uri << ": " << got.error().Cause.Text;
    EXPECT_EQ(*got, want) << uri;
  }
  // A port that is the scheme's default may be left out on either side.
  EXPECT_EQ(dav::resolveHref("http://h/dav/x", "h:80", "/dav").value(), "/x");
  EXPECT_EQ(dav::resolveHref("https://h:443/dav/x", "H", "/dav").value(), "/x");
  EXPECT_EQ(dav::resolveHref("http://[::1]:81/dav/x", "[::1]:81", "/dav").value(), "/x");

  const std::pair<const char*, Fault> bad[] = {
      {"", Fault::Malformed},
      {"dav/x", Fault::Malformed},
      {"//files.example:8080/dav/x", Fault::Malformed},
      {"http:/dav/x", Fault::Malformed},
      {"http:///dav/x", Fault::Malformed},
      {"http://user:pw@files.example:8080/dav/x", Fault::Malformed},
      {"/dav/x?y", Fault::Malformed},
      {"/dav/x#y", Fault::Malformed},
      {"http://files.example:8080?x", Fault::Malformed},
      {"/dav/%zz", Fault::Malformed},
      {"/dav/%", Fault::Malformed},
      {"/dav/a%00b", Fault::Malformed},
      {"http://other.example:8080/dav/x", Fault::Elsewhere},
      {"http://files.example/dav/x", Fault::Elsewhere},
      {"http://files.example:8081/dav/x", Fault::Elsewhere},
      {"ftp://files.example:8080/dav/x", Fault::Elsewhere},
      {"/api/sftp/x", Fault::Elsewhere},
      {"/davx/y", Fault::Elsewhere},
      {"/dav/../api/x", Fault::Elsewhere},
      {"/dav/%2e%2e/api", Fault::Elsewhere},
      {"http://files.example:8080", Fault::Elsewhere},
  };
  for (const auto& [uri, want] : bad) {
    const auto got = dav::resolveHref(uri, "files.example:8080", "/dav");
    ASSERT_FALSE(got) << uri << " gave " << *got;
    EXPECT_EQ(got.error().What, want) << uri;
  }
}

// Every name a client can give comes back from its own href.
TEST(DavHref, NamesRoundTripThroughTheirHref) {
  for (const char* name : {"/a b", "/caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC", "/x#y", "/q?r", "/100%", "/\"quoted\" 'too'",
                           "/a+b&c=d;e", "/folder/", "/~tilde.txt"}) {
    const auto href = dav::hrefFor("/dav", name, false);
    EXPECT_EQ(dav::resolveHref(href, "h", "/dav").value(), name) << href;
    EXPECT_EQ(dav::resolveHref("http://h" + href, "h", "/dav").value(), name) << href;
    // The router decodes request paths the same way.
    EXPECT_EQ(dav::pathUnder("/dav", http::unescape(href, false).value()), name) << href;
  }
}

}  // namespace
