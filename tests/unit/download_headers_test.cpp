/*
 * Checks the helpers behind a download's headers: contentDisposition for the file name, parseRange
 * for a requested part, and Validators with notModified for conditional requests. Each works on
 * plain values, so no server or file is needed. The tables pair an input with the exact text or
 * range expected.
 */
#include <gtest/gtest.h>

#include "api/byte_range.h"
#include "api/disposition.h"
#include "api/validators.h"

// When the encoded form is present, the quoted one may lose detail: quotes, backslashes and
// control characters become '_'. Without it the quoted form is the sole carrier of the name, so a
// quote is escaped instead.
TEST(ContentDisposition, EscapesQuotesAndBackslashesAndEncodesUtf8Names) {
  struct Case {
    const char* Name;
    const char* Want;
  };
  const Case cases[] = {
      {"plain.txt", R"(attachment; filename="plain.txt")"},
      // The exact name goes in filename*; the quoted form is one that curl -OJ and wget can read.
      {R"(report "final"; v2.txt)",
       R"(attachment; filename="report _final_; v2.txt"; filename*=UTF-8''report%20%22final%22%3B%20v2.txt)"},
      {R"(a\d.txt)", R"(attachment; filename="a_d.txt"; filename*=UTF-8''a%5Cd.txt)"},
      {"caf\xC3\xA9 #1!.txt", "attachment; filename=\"caf\xC3\xA9 #1!.txt\"; filename*=UTF-8''caf%C3%A9%20#1!.txt"},
      {"\"\xC3\xA9\"", "attachment; filename=\"_\xC3\xA9_\"; filename*=UTF-8''%22%C3%A9%22"},
      {"esc\x1B[0m.txt", "attachment; filename=\"esc_[0m.txt\"; filename*=UTF-8''esc%1B%5B0m.txt"},
      // Not UTF-8: no encoded form, the bytes as they are, '"' escaped.
      {"bad\xFF\".txt", "attachment; filename=\"bad\xFF\\\".txt\""},
      {"", R"(attachment; filename="")"},
  };
  for (const Case& c : cases) EXPECT_EQ(contentDisposition(c.Name), c.Want) << c.Name;
  // A NUL in the name (OpenSSH takes a path that ends in one).
  EXPECT_EQ(contentDisposition(std::string_view("small.txt\0", 10)),
            "attachment; filename=\"small.txt_\"; filename*=UTF-8''small.txt%00");
}

// First and Last are both inclusive: "bytes=-3" of 10 bytes is 10 - 3 = 7 up to 9, and a suffix
// longer than the file starts at 0. A header that does not parse, or asks for several ranges,
// counts as absent and gives Whole; a well-formed start at or past the end is Unsatisfiable.
TEST(ByteRange, ReadsOneRangeAgainstTheSize) {
  using K = RangeRequest::Kind;
  struct Case {
    const char* Header;
    std::int64_t Size;
    K What;
    std::int64_t First = 0;
    std::int64_t Last = 0;
  };
  const Case cases[] = {
      {"bytes=0-0", 10, K::Part, 0, 0},
      {"bytes=2-", 10, K::Part, 2, 9},
      {"bytes=-3", 10, K::Part, 7, 9},
      {"bytes=-30", 10, K::Part, 0, 9},
      {"bytes=5-99", 10, K::Part, 5, 9},
      {"BYTES= 1 - 2 ", 10, K::Part, 1, 2},
      {"bytes=10-", 10, K::Unsatisfiable},
      {"bytes=-0", 10, K::Unsatisfiable},
      {"bytes=0-", 0, K::Unsatisfiable},
      {"bytes=-5", 0, K::Whole},
      {"", 10, K::Whole},
      {"bytes=", 10, K::Whole},
      {"bytes=3-2", 10, K::Whole},
      {"bytes=a-b", 10, K::Whole},
      {"bytes=+1-2", 10, K::Whole},
      {"bytes=0-1,3-4", 10, K::Whole},
      {"bytes=99999999999999999999-", 10, K::Whole},
      {"pages=0-1", 10, K::Whole},
  };
  for (const Case& c : cases) {
    const RangeRequest r = parseRange(c.Header, c.Size);
    EXPECT_EQ(r.What, c.What) << c.Header;
    if (c.What == K::Part) {
      EXPECT_EQ(std::pair(r.First, r.Last), std::pair(c.First, c.Last)) << c.Header;
    }
  }
}

TEST(Validators, NeedWhatTheServerReported) {
  // The tag is the time and the size in hex: 1'700'000'000 is 6553f100 and 255 is ff.
  const Validators both = Validators::of(255, 1'700'000'000);
  EXPECT_EQ(both.ETag, "\"6553f100-ff\"");
  EXPECT_EQ(both.LastModified, "Tue, 14 Nov 2023 22:13:20 GMT");
  // Without a size there is no tag, but the date still stands; without a time, as in none below,
  // there is neither.
  const Validators timeOnly = Validators::of(std::nullopt, 1'700'000'000);
  EXPECT_EQ(timeOnly.ETag, "");
  EXPECT_EQ(timeOnly.LastModified, "Tue, 14 Nov 2023 22:13:20 GMT");
  const Validators none = Validators::of(255, std::nullopt);
  EXPECT_EQ(none.ETag + none.LastModified, "");

  http::Request r{
      .Method = "GET", .Path = "/", .RawPath = "/", .RawQuery = "", .Fields = {{"If-None-Match", "*"}}, .Client = ""};
  EXPECT_TRUE(notModified(r, none));  // "*" asks only whether the file exists
  r.Fields = {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}};
  // With no modification time known there is nothing to compare the client's date with, so the
  // file is sent.
  EXPECT_FALSE(notModified(r, none));
  r.Method = "POST";
  // The date in r equals the one in both, so it is the method alone that rules out "not modified".
  EXPECT_FALSE(notModified(r, both));
}
