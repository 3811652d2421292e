#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "http/memory_stream.h"

namespace http {
namespace {

struct Outcome {
  int Status = 0;     // the refusal's status; 0 with Served: the request was read
  bool Served = false;
  int Requests = 0;   // requests read before the connection would close
};

// Reads requests off bytes as a connection does, until one fails or the bytes end.
Outcome readAll(const std::string& bytes, std::size_t pieceSize = 1 << 20) {
  MemoryStream stream(bytes, pieceSize);
  boost::beast::flat_buffer buffer(kHeaderLimit);
  Outcome out;
  for (;;) {
    RequestReader reader(stream, buffer);
    Request r;
    auto read = reader.readHead(r);
    if (read && reader.bodyPending()) read = reader.dropBody();
    if (!read) {
      out.Status = read.error().Status;
      out.Served = out.Requests > 0 && out.Status == 0;
      return out;
    }
    ++out.Requests;
    if (stream.left() == 0 && buffer.size() == 0) {
      out.Served = true;
      return out;
    }
  }
}

const std::string kGet = "GET /a HTTP/1.1\r\nHost: x\r\n";
const std::string kSmuggled = "GET /b HTTP/1.1\r\nHost: x\r\n\r\n";

std::string chunked(const std::string& body) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  return size + body + "\r\n0\r\n\r\n";
}

struct Case {
  const char* Name;
  std::string Bytes;
  int Status;    // expected refusal, 0 for none
  int Requests;  // requests read before it
};

class RequestReaderTest : public ::testing::TestWithParam<Case> {};

TEST_P(RequestReaderTest, ReadsOrRefuses) {
  const Case& c = GetParam();
  for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{7}}) {
    const Outcome o = readAll(c.Bytes, piece);
    EXPECT_EQ(o.Status, c.Status) << "pieces of " << piece;
    EXPECT_EQ(o.Requests, c.Requests) << "pieces of " << piece;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Framing, RequestReaderTest,
    ::testing::Values(
        Case{"chunked", kGet + "Transfer-Encoding: chunked\r\n\r\n" + chunked(kSmuggled), 0, 1},
        Case{"gzipThenChunked", kGet + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked(kSmuggled), 0, 1},
        Case{"xchunked", kGet + "Transfer-Encoding: xchunked\r\n\r\n" + chunked(kSmuggled), 501, 0},
        Case{"chunkedWithTrailingByte", kGet + "Transfer-Encoding: gzip, chunked\xe1\r\n\r\n" + chunked(kSmuggled), 501, 0},
        Case{"identity", kGet + "Transfer-Encoding: identity\r\n\r\n" + chunked(kSmuggled), 501, 0},
        Case{"chunkedThenIdentity", kGet + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunked(kSmuggled), 501, 0},
        Case{"contentLength", kGet + "Content-Length: " + std::to_string(kSmuggled.size()) + "\r\n\r\n" + kSmuggled, 0, 1},
        Case{"hostMissing", "GET /a HTTP/1.1\r\n\r\n", 400, 0},
        Case{"hostTwice", kGet + "Host: y\r\n\r\n", 400, 0},
        Case{"http10WithoutHost", "GET /a HTTP/1.0\r\n\r\n", 0, 1},
        Case{"pipelined", kGet + "\r\n" + kSmuggled, 0, 2},
        Case{"badEscape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, 0},
        Case{"longLine", kGet + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n", 431, 0},
        Case{"longestField", kGet + "X-Big: " + std::string(65535, 'a') + "\r\n\r\n", 431, 0},
        Case{"manyLines", kGet + [] {
               std::string s;
               for (int i = 0; i < 700; ++i) s += "X-" + std::to_string(i) + ": " + std::string(90, 'b') + "\r\n";
               return s;
             }() + "\r\n", 431, 0},
        Case{"exactly64KiB", kGet + "X-Edge: " + std::string(65536 - kGet.size() - 12, 'c') + "\r\n\r\n", 431, 0},
        Case{"justUnder64KiB", kGet + "X-Edge: " + std::string(65535 - kGet.size() - 12, 'c') + "\r\n\r\n", 0, 1}),
    [](const ::testing::TestParamInfo<Case>& tested) { return std::string(tested.param.Name); });

TEST(RequestReader, EndsInChunked) {
  const std::pair<const char*, bool> cases[] = {
      {"chunked,", true},          {"gzip, chunked,", true},     {"CHUNKED ,  ,", true},
      {"chunked, identity,", false}, {"xchunked,", false},       {"chunked\xe1,", false},
      {",", false},                {"", false},                  {"  ", false},
  };
  for (const auto& [codings, ends] : cases) EXPECT_EQ(endsInChunked(codings), ends) << codings;
}

TEST(RequestReader, FillsTheRequest) {
  MemoryStream stream("GET http://h/a%20b?x=1 HTTP/1.1\r\nHost: h\r\nX-Api-Key:  k \r\n\r\n");
  boost::beast::flat_buffer buffer;
  RequestReader reader(stream, buffer);
  Request r;
  ASSERT_TRUE(reader.readHead(r));
  EXPECT_EQ(r.Method, "GET");
  EXPECT_EQ(r.Path, "/a b");
  EXPECT_EQ(r.RawPath, "/a%20b");
  EXPECT_EQ(r.RawQuery, "x=1");
  EXPECT_EQ(r.header("x-api-key"), "k");
  EXPECT_TRUE(reader.http11());
  EXPECT_TRUE(reader.keepAlive());
  EXPECT_FALSE(reader.bodyPending());
}

TEST(RequestReader, LeavesAnExpectedBodyUnread) {
  const std::string bytes = kGet + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  MemoryStream stream(bytes);
  boost::beast::flat_buffer buffer;
  RequestReader reader(stream, buffer);
  Request r;
  ASSERT_TRUE(reader.readHead(r));
  EXPECT_TRUE(reader.expectsContinue());
  EXPECT_TRUE(reader.bodyPending());
}

}  // namespace
}  // namespace http
