#include "http/url.h"

#include <gtest/gtest.h>

#include "http/headers.h"

namespace {

TEST(HttpUrl, CleanPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/health", "/health"},
      {"//health", "/health"},
      {"/api//sftp/list", "/api/sftp/list"},
      {"/api/sftp/./list", "/api/sftp/list"},
      {"/api/sftp/../../health", "/health"},
      {"/../..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/./", "/a/"},
      {"/api/sftp/list/", "/api/sftp/list/"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"relative/x", "/relative/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::cleanPath(in), want) << in;
}

TEST(HttpUrl, UnescapeInPathAndQueryModes) {
  EXPECT_EQ(http::unescape("a%20b+c", false), "a b+c");
  EXPECT_EQ(http::unescape("a%20b+c", true), "a b c");
  EXPECT_EQ(http::unescape("%2b%2B", true), "++");
  for (const char* bad : {"%", "%2", "%zz", "a%g1"}) EXPECT_FALSE(http::unescape(bad, true)) << bad;
}

TEST(HttpUrl, ParseQueryKeepsOrderAndDropsBadPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(http::parseQuery("a=1&b=x+y&a=2"), (Pairs{{"a", "1"}, {"b", "x y"}, {"a", "2"}}));
  EXPECT_EQ(http::parseQuery("flag&=v&&k="), (Pairs{{"flag", ""}, {"", "v"}, {"k", ""}}));
  EXPECT_EQ(http::parseQuery("a=%zz&b=1;c=2&d=%2B"), (Pairs{{"d", "+"}}));
}

TEST(HttpUrl, EscapePathKeepsSlashesAndEscapesTheRest) {
  EXPECT_EQ(http::escapePath("/a b/c%d\r\n/\xC3\xA9"), "/a%20b/c%25d%0D%0A/%C3%A9");
  EXPECT_EQ(http::escapePath("/x:@!$&'()*+,;=-._~"), "/x:@!$&'()*+,;=-._~");
}

TEST(HttpHeaders, ValuesCannotSplitTheHeaderBlock) {
  EXPECT_EQ(http::sanitizeHeaderValue("a\r\nSet-Cookie: x"), "a  Set-Cookie: x");
  EXPECT_EQ(http::sanitizeHeaderValue(" \t name\n"), "name");
  EXPECT_EQ(http::sanitizeHeaderValue("\r\n"), "");
  EXPECT_EQ(http::sanitizeHeaderValue(std::string_view("small.txt\0", 10)), "small.txt");
  EXPECT_EQ(http::sanitizeHeaderValue("a\x1b[31mb\x7f\tc"), "a [31mb  c");
  EXPECT_EQ(http::sanitizeHeaderValue("in \"quotes\""), "in \"quotes\"");
}

TEST(HttpHeaders, SetReplacesInPlaceWhateverTheCase) {
  http::Headers h;
  h.set("Content-Type", "text/plain");
  h.set("X-Other", "1");
  h.set("content-type", "application/json");
  ASSERT_EQ(h.all().size(), 2u);
  EXPECT_EQ(h.all()[0].second, "application/json");
  EXPECT_EQ(*h.find("CONTENT-TYPE"), "application/json");
}

}  // namespace
