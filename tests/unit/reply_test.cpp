#include "frame/reply.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/connection_writer.h"

namespace {

struct StringSink final : http::ByteSink {
  std::string Data;
  bool Broken = false;

  using http::ByteSink::write;
  Result<void> write(std::span<const std::string_view> pieces) override {
    if (Broken) return fail("http: broken pipe", ErrorKind::ConnectionLost);
    for (const std::string_view p : pieces) Data += p;
    return {};
  }
};

std::string dechunk(std::string_view body) {
  std::string out;
  while (true) {
    const std::size_t eol = body.find("\r\n");
    const std::size_t n = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    if (n == 0) return out;
    out += body.substr(eol + 2, n);
    body.remove_prefix(eol + 2 + n + 2);
  }
}

// What writeJSON sends for the whole document, on the wire.
std::string wholeReply(const json::Object& doc) {
  StringSink sink;
  http::ConnectionWriter w(sink, "GET", true, true);
  w.header().set("Date", "D");
  writeJSON(w, 200, doc);
  (void)w.finish();
  return sink.Data;
}

// The pieces of the first member's value, text that tests the escaping at their edges.
const std::vector<std::string_view> kPieces = {"alpha", "\n", "b\xff\xfe<&>\"\\", "", "\n", "\xe2\x80\xa8 \xc3\xa9", "\x01"};

json::Object others() {
  return {{"lines_read", 3}, {"path", "/a/b.txt"}, {"size", json::Raw{"null"}}, {"success", true}};
}

json::Object whole() {
  json::Object doc = others();
  std::string content;
  for (const auto piece : kPieces) content += piece;
  doc.emplace("content", content);
  return doc;
}

TEST(JSONStream, AReplyWithinTheHeldBytesIsTheWholeReplyByteForByte) {
  StringSink sink;
  http::ConnectionWriter w(sink, "GET", true, true);
  w.header().set("Date", "D");
  JSONStream stream(w, 200, "content");
  for (const auto piece : kPieces) ASSERT_TRUE(stream.append(piece));
  stream.finish(others());
  EXPECT_TRUE(w.finish());
  EXPECT_EQ(sink.Data, wholeReply(whole()));
  EXPECT_NE(sink.Data.find("Content-Length: "), std::string::npos);
}

TEST(JSONStream, ALargerReplyStreamsTheSameDocumentChunked) {
  for (const bool head : {false, true}) {
    SCOPED_TRACE(head ? "HEAD" : "GET");
    StringSink sink;
    http::ConnectionWriter w(sink, head ? "HEAD" : "GET", true, true);
    w.header().set("Date", "D");
    JSONStream stream(w, 200, "content", 8);
    for (const auto piece : kPieces) ASSERT_TRUE(stream.append(piece));
    stream.finish(others());
    EXPECT_TRUE(w.finish());
    const std::size_t split = sink.Data.find("\r\n\r\n") + 4;
    const std::string headers = sink.Data.substr(0, split);
    EXPECT_EQ(headers,
              "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    EXPECT_EQ(head ? sink.Data.substr(split) : dechunk(sink.Data.substr(split)),
              head ? "" : json::encode(whole()) + "\n");
  }
}

TEST(JSONStream, NoOtherMembersCloseTheDocument) {
  StringSink sink;
  http::ConnectionWriter w(sink, "GET", true, true);
  JSONStream stream(w, 201, "a");
  stream.finish({});
  (void)w.finish();
  EXPECT_TRUE(sink.Data.ends_with("\r\n\r\n{\"a\":\"\"}\n")) << sink.Data;
  EXPECT_TRUE(sink.Data.starts_with("HTTP/1.1 201 Created\r\n")) << sink.Data;
}

TEST(JSONStream, AGoneClientEndsTheAppending) {
  StringSink sink;
  sink.Broken = true;
  http::ConnectionWriter w(sink, "GET", true, true);
  JSONStream stream(w, 200, "content", 8);
  EXPECT_TRUE(stream.append("short"));
  // The writer sends once 64 KiB have gathered: the broken client shows then, and stays gone.
  EXPECT_FALSE(stream.append(std::string(64 * 1024, 'x')));
  EXPECT_FALSE(stream.append("x"));
  stream.finish(others());
  EXPECT_FALSE(w.finish());
}

}  // namespace
