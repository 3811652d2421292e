#include "http/framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/connection_writer.h"

namespace {

// Keeps every byte written, and each write's size; fails every write once Broken.
struct StringSink final : http::ByteSink {
  std::string Data;
  std::vector<std::size_t> Writes;
  bool Broken = false;

  using http::ByteSink::write;
  Result<void> write(std::span<const std::string_view> pieces) override {
    if (Broken) return fail("http: broken pipe", ErrorKind::ConnectionLost);
    std::size_t size = 0;
    for (const std::string_view p : pieces) {
      Data += p;
      size += p.size();
    }
    Writes.push_back(size);
    return {};
  }
};

// The request's side of a reply.
struct Req {
  std::string_view Method;
  bool Http11;
  bool KeepAlive;
};
constexpr Req kGet{"GET", true, true};
constexpr Req kHead{"HEAD", true, true};
constexpr Req kGet10{"GET", false, true};
constexpr Req kGetClose{"GET", true, false};

struct Case {
  std::string_view Name;
  Req Request;
  int Status;                          // 200 is committed by the first write or by finish, others by writeHeader
  std::string_view Extra;              // a header "Name: value" the handler sets, if not empty
  std::string_view Length;             // the handler's Content-Length, if not empty
  std::vector<std::string_view> Writes;
  std::string_view Outcomes;           // per write: '+' accepted, '-' refused
  std::string_view Wire;               // everything the client receives
  bool Keeps;                          // the connection serves another request
  bool Streamed = false;               // the handler declared the body streamed
};

TEST(HttpFraming, RepliesOnTheWire) {
  const Case cases[] = {
      {"length set, one write", kGet, 200, "", "5", {"hello"}, "+",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n\r\nhello", true},
      {"length set, many writes", kGet, 200, "", "5", {"he", "", "llo"}, "+++",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n\r\nhello", true},
      {"no length, one write gets a length", kGet, 200, "", "", {"hello"}, "+",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n\r\nhello", true},
      {"no length, no write gets length 0", kGet, 200, "", "", {}, "",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n", true},
      {"no length, many writes are chunked", kGet, 200, "", "", {"he", "", "0123456789abcdefg"}, "+++",
       "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nhe\r\n11\r\n0123456789abcdefg\r\n0\r\n\r\n",
       true},
      {"a length that is no number is dropped", kGet, 200, "", "+5", {"he", "llo"}, "++",
       "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", true},
      {"short body closes the connection", kGet, 200, "", "10", {"hello"}, "+",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 10\r\n\r\nhello", false},
      {"a write past the length is refused whole", kGet, 200, "", "4", {"hel", "lo"}, "+-",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 4\r\n\r\nhel", false},
      {"HEAD, length set", kHead, 200, "", "5", {"hel"}, "+",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n\r\n", true},
      {"HEAD, one write", kHead, 200, "", "", {"hello"}, "+",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n\r\n", true},
      {"HEAD, many writes", kHead, 200, "", "", {"he", "llo"}, "++",
       "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"HTTP/1.0, length set", kGet10, 200, "", "5", {"he", "llo"}, "++",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello", true},
      {"HTTP/1.0, one write", kGet10, 200, "", "", {"hello"}, "+",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello", true},
      {"HTTP/1.0, many writes end with the connection", kGet10, 200, "", "", {"he", "llo"}, "++",
       "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\n\r\nhello", false},
      {"client without keep-alive", kGetClose, 200, "", "5", {"hello"}, "+",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", false},
      {"header values are sanitized", kGet, 200, "X-Note:  a\r\nb \t", "", {"hello"}, "+",
       "HTTP/1.1 200 OK\r\nDate: D\r\nX-Note: a  b\r\nContent-Length: 5\r\n\r\nhello", true},
      {"206, many writes", kGet, 206, "Content-Range: bytes 1-3/5", "3", {"e", "ll"}, "++",
       "HTTP/1.1 206 Partial Content\r\nDate: D\r\nContent-Range: bytes 1-3/5\r\nContent-Length: 3\r\n\r\nell", true},
      {"206, short body", kGet, 206, "Content-Range: bytes 1-3/5", "3", {"e"}, "+",
       "HTTP/1.1 206 Partial Content\r\nDate: D\r\nContent-Range: bytes 1-3/5\r\nContent-Length: 3\r\n\r\ne", false},
      {"HEAD 206", kHead, 206, "Content-Range: bytes 1-3/5", "3", {}, "",
       "HTTP/1.1 206 Partial Content\r\nDate: D\r\nContent-Range: bytes 1-3/5\r\nContent-Length: 3\r\n\r\n", true},
      {"416, one write", kGet, 416, "Content-Range: bytes */5", "", {"{}"}, "+",
       "HTTP/1.1 416 Range Not Satisfiable\r\nDate: D\r\nContent-Range: bytes */5\r\nContent-Length: 2\r\n\r\n{}",
       true},
      {"304 sends neither length nor body", kGet, 304, "ETag: \"v1\"", "5", {"hello", ""}, "--",
       "HTTP/1.1 304 Not Modified\r\nDate: D\r\nETag: \"v1\"\r\n\r\n", true},
      {"304 without a length gets none", kGet, 304, "ETag: \"v1\"", "", {}, "",
       "HTTP/1.1 304 Not Modified\r\nDate: D\r\nETag: \"v1\"\r\n\r\n", true},
      {"HEAD 304", kHead, 304, "ETag: \"v1\"", "5", {}, "",
       "HTTP/1.1 304 Not Modified\r\nDate: D\r\nETag: \"v1\"\r\n\r\n", true},
      {"HTTP/1.0 304", kGet10, 304, "", "", {"x"}, "-",
       "HTTP/1.1 304 Not Modified\r\nDate: D\r\nConnection: keep-alive\r\n\r\n", true},
      {"204 sends no length", kGet, 204, "", "", {}, "", "HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n", true},
      {"streamed, one write is chunked", kGet, 200, "", "", {"hello"}, "+",
       "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", true, true},
      {"streamed, nothing written is an empty chunked body", kGet, 200, "", "", {}, "",
       "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true, true},
      {"streamed HEAD is framed as its GET", kHead, 200, "", "", {}, "",
       "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n", true, true},
      {"streamed HTTP/1.0 ends with the connection", kGet10, 200, "", "", {"hello"}, "+",
       "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\n\r\nhello", false, true},
      {"streamed with a length set keeps the length", kHead, 200, "", "5", {}, "",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\n\r\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    StringSink sink;
    http::ConnectionWriter w(sink, c.Request.Method, c.Request.Http11, c.Request.KeepAlive);
    w.header().set("Date", "D");
    if (!c.Extra.empty()) {
      const auto colon = c.Extra.find(": ");
      w.header().set(c.Extra.substr(0, colon), c.Extra.substr(colon + 2));
    }
    if (!c.Length.empty()) w.header().set("Content-Length", c.Length);
    if (c.Streamed) w.declareStreamedBody();
    if (c.Status != 200) w.writeHeader(c.Status);
    std::string outcomes;
    for (const auto data : c.Writes) outcomes += w.write(data) ? '+' : '-';
    EXPECT_EQ(outcomes, c.Outcomes);
    EXPECT_EQ(w.finish(), c.Keeps);
    EXPECT_EQ(sink.Data, c.Wire);
  }
}

TEST(HttpFraming, ContentLengthIsDigitsOnly) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5,5", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(http::parseContentLength(text), want) << text;
}

TEST(HttpFraming, WritesGatherAndACompleteBodyLeavesAtOnce) {
  constexpr std::size_t kPiece = 32 * 1024;
  constexpr std::size_t kPieces = 10;
  const std::string piece(kPiece, 'x');
  StringSink sink;
  http::ConnectionWriter w(sink, "GET", true, true);
  w.header().set("Content-Length", std::to_string(kPiece * kPieces));
  for (std::size_t i = 0; i < kPieces; ++i) ASSERT_TRUE(w.write(piece));

  // Everything is out before finish, in writes of at least 64 KiB but the last.
  EXPECT_TRUE(sink.Data.ends_with(piece));
  EXPECT_EQ(sink.Data.size() - sink.Data.find("\r\n\r\n") - 4, kPiece * kPieces);
  ASSERT_LT(sink.Writes.size(), kPieces);
  for (std::size_t i = 0; i + 1 < sink.Writes.size(); ++i) EXPECT_GE(sink.Writes[i], 64u * 1024) << i;
  const std::size_t before = sink.Writes.size();
  EXPECT_TRUE(w.finish());
  EXPECT_EQ(sink.Writes.size(), before);
}

TEST(HttpFraming, AGoneClientFailsTheWritesAndClosesTheConnection) {
  StringSink sink;
  sink.Broken = true;
  http::ConnectionWriter w(sink, "GET", true, true);
  w.header().set("Content-Length", "10");
  const auto complete = w.write("0123456789");
  ASSERT_FALSE(complete);
  EXPECT_EQ(complete.error().Kind, ErrorKind::ConnectionLost);
  EXPECT_FALSE(w.write("more"));
  EXPECT_FALSE(w.finish());
}

}  // namespace

namespace {

// A reply cut short by its handler must never look whole: no last chunk, no length that fits
// what was written, and the connection closes after it (finish says so).
TEST(HttpFraming, AnAbortedReplyEndsWithoutItsEnd) {
  struct Aborted {
    const char* Name;
    std::vector<std::string_view> Writes;
    const char* Length;  // the handler's Content-Length, if any
    const char* Wire;    // after the head
  };
  const Aborted cases[] = {
      {"chunked, several writes", {"ab", "cd"}, "", "2\r\nab\r\n2\r\ncd\r\n"},
      {"one held write", {"ab"}, "", "2\r\nab\r\n"},
      {"nothing written", {}, "", ""},
      {"declared length, short", {"ab"}, "4", "ab"},
  };
  for (const Aborted& c : cases) {
    SCOPED_TRACE(c.Name);
    StringSink sink;
    http::ConnectionWriter w(sink, "GET", true, true);
    w.header().set("Date", "D");
    if (*c.Length != '\0') w.header().set("Content-Length", c.Length);
    for (const auto data : c.Writes) ASSERT_TRUE(w.write(data));
    w.abort();
    EXPECT_FALSE(w.write("late"));
    EXPECT_FALSE(w.finish());
    const std::size_t body = sink.Data.find("\r\n\r\n") + 4;
    EXPECT_EQ(sink.Data.substr(body), c.Wire);
    const std::string head = sink.Data.substr(0, body);
    EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string::npos, *c.Length == '\0') << head;
  }
}

}  // namespace
