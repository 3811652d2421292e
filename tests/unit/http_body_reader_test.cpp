#include "http/body_reader.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/memory_stream.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// Keeps what the body reader sends ahead of the body.
class RecordingSink final : public ByteSink {
 public:
  using ByteSink::write;
  Result<void> write(std::span<const std::string_view> pieces) override {
    for (const std::string_view p : pieces) sent += p;
    return {};
  }
  std::string sent;
};

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// A request's head and body in memory, read as a connection reads them.
struct Fixture {
  explicit Fixture(std::string input, std::size_t pieceSize = 1 << 20, bool replyStarted = false)
      : bytes(std::move(input)), stream(bytes, pieceSize), reader(stream, buffer),
        body(reader, sink, [replyStarted] { return replyStarted; }) {
    EXPECT_TRUE(reader.readHead(request));
  }

  // Reads the body to its end or first failure in reads of readSize.
  Result<std::string> readAll(std::size_t readSize) {
    std::string out;
    std::vector<std::byte> piece(readSize);
    for (;;) {
      auto n = body.read(piece);
      if (!n) return fail(n.error());
      if (*n == 0) return out;
      out.append(reinterpret_cast<const char*>(piece.data()), *n);
    }
  }

  // The request that follows the body, read with a fresh reader as the next one would be.
  std::string nextPath() {
    RequestReader next(stream, buffer);
    Request r;
    return next.readHead(r) ? r.Path : std::string("(none)");
  }

  std::string bytes;  // the stream reads from it
  MemoryStream stream;
  boost::beast::flat_buffer buffer{kHeaderLimit};
  RequestReader<MemoryStream> reader;
  RecordingSink sink;
  BodyReader<MemoryStream> body;
  Request request;
};

const std::string kPost = "POST /a HTTP/1.1\r\nHost: x\r\n";
const std::string kNext = "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";

struct ReadCase {
  const char* Name;
  std::string Bytes;
  std::size_t PieceSize;  // how the bytes arrive
  std::size_t ReadSize;   // how the handler asks for them
  std::string Body;       // what it reads, when it succeeds
  std::optional<ErrorKind> Failure;
  std::optional<std::uint64_t> Declared;
  std::uint64_t Received;
};

class BodyRead : public ::testing::TestWithParam<ReadCase> {};

// The body comes out whole however it arrives and is asked for, and stops where its framing
// says, leaving the next request in place; a body cut short or framed wrong fails, and the
// failure sticks.
TEST_P(BodyRead, ReadsToTheFramingsEndOrFails) {
  const ReadCase& c = GetParam();
  Fixture f(c.Bytes, c.PieceSize);
  EXPECT_EQ(f.body.declaredLength(), c.Declared);
  auto got = f.readAll(c.ReadSize);
  EXPECT_EQ(f.body.received(), c.Received);
  if (c.Failure) {
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().Kind, *c.Failure) << got.error().Text;
    std::byte one[1];
    EXPECT_FALSE(f.body.read(one));
    EXPECT_EQ(f.body.rest(), BodyReader<MemoryStream>::Rest::Close);
    return;
  }
  ASSERT_TRUE(got) << got.error().Text;
  EXPECT_EQ(*got, c.Body);
  EXPECT_EQ(f.body.rest(), BodyReader<MemoryStream>::Rest::None);
  EXPECT_EQ(f.nextPath(), "/next");
  EXPECT_EQ(f.sink.sent, "");
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyRead,
    ::testing::Values(
        ReadCase{"NoBody", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n" + kNext, 1 << 20, 16, "", {}, 0, 0},
        ReadCase{"LengthWhole", kPost + "Content-Length: 11\r\n\r\nhello world" + kNext, 1 << 20, 64, "hello world",
                 {}, 11, 11},
        ReadCase{"LengthByteByByte", kPost + "Content-Length: 11\r\n\r\nhello world" + kNext, 1, 3, "hello world",
                 {}, 11, 11},
        ReadCase{"ChunkedWithExtensionAndTrailer",
                 kPost + "Transfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nT: v\r\n\r\n" + kNext,
                 1 << 20, 4, "hello world", {}, std::nullopt, 11},
        ReadCase{"ChunkedByteByByte",
                 kPost + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n" + kNext, 1, 64,
                 "hello world", {}, std::nullopt, 11},
        ReadCase{"LengthShort", kPost + "Content-Length: 10\r\n\r\nhello", 1 << 20, 64, "", ErrorKind::ConnectionLost,
                 10, 5},
        ReadCase{"ChunkedWithoutItsLastChunk", kPost + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", 1 << 20, 64,
                 "", ErrorKind::ConnectionLost, std::nullopt, 5},
        ReadCase{"ChunkSizeNotHex", kPost + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 1 << 20, 64,
                 "", ErrorKind::Other, std::nullopt, 0},
        ReadCase{"ChunkLongerThanItsSize", kPost + "Transfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n",
                 1 << 20, 64, "", ErrorKind::Other, std::nullopt, 2}),
    [](const ::testing::TestParamInfo<ReadCase>& param) { return std::string(param.param.Name); });

struct ContinueCase {
  const char* Name;
  std::string Head;
  bool ReplyStarted;
  bool Reads;
  std::string Sent;  // what went ahead of the body
  BodyReader<MemoryStream>::Rest Rest;
};

class Continue : public ::testing::TestWithParam<ContinueCase> {};

// "100 Continue" goes out once, at the first read, to an HTTP/1.1 client that waits for it, and
// never after the reply's status is set; a client left waiting means the connection closes.
TEST_P(Continue, GoesOutOnceAndOnlyWhenTheBodyIsRead) {
  const ContinueCase& c = GetParam();
  Fixture f(c.Head + "hello" + kNext, 1 << 20, c.ReplyStarted);
  if (c.Reads) {
    auto got = f.readAll(2);
    ASSERT_TRUE(got) << got.error().Text;
    EXPECT_EQ(*got, "hello");
  }
  EXPECT_EQ(f.sink.sent, c.Sent);
  EXPECT_EQ(f.body.rest(), c.Rest);
}

const std::string kExpect = kPost + "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n";
using Rest = BodyReader<MemoryStream>::Rest;

INSTANTIATE_TEST_SUITE_P(
    Expect, Continue,
    ::testing::Values(ContinueCase{"Read", kExpect, false, true, std::string(kContinue), Rest::None},
                      ContinueCase{"NotRead", kExpect, false, false, "", Rest::Close},
                      ContinueCase{"ReadAfterTheReplyBegan", kExpect, true, true, "", Rest::None},
                      ContinueCase{"Http10",
                                   "POST /a HTTP/1.0\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", false,
                                   true, "", Rest::None},
                      ContinueCase{"NoExpect", kPost + "Content-Length: 5\r\n\r\n", false, false, "", Rest::Drop}),
    [](const ::testing::TestParamInfo<ContinueCase>& param) { return std::string(param.param.Name); });

TEST(Continue, NotForAnEmptyBody) {
  Fixture f(kPost + "Content-Length: 0\r\nExpect: 100-continue\r\n\r\n" + kNext);
  auto got = f.readAll(8);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  EXPECT_EQ(f.sink.sent, "");
  EXPECT_EQ(f.body.rest(), Rest::None);
}

// What the server does with a body the handler left: up to 64 KiB of a known length is dropped
// and the next request read; more, or a chunked body, closes.
TEST(BodyRest, SmallKnownRestIsDroppedLargeOrChunkedCloses) {
  const std::string small(kDropLimit, 'a');
  {
    Fixture f(kPost + "Content-Length: " + std::to_string(small.size() + 3) + "\r\n\r\nabc" + small + kNext);
    std::byte three[3];
    ASSERT_EQ(f.body.read(three).value_or(0), 3u);  // what is left is exactly the limit
    EXPECT_EQ(f.body.rest(), Rest::Drop);
    EXPECT_TRUE(f.body.dropRest());
    EXPECT_EQ(f.body.rest(), Rest::None);
    EXPECT_EQ(f.nextPath(), "/next");
  }
  {
    Fixture f(kPost + "Content-Length: " + std::to_string(small.size() + 1) + "\r\n\r\n" + small + "b" + kNext);
    EXPECT_EQ(f.body.rest(), Rest::Close);
  }
  {
    Fixture f(kPost + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n" + kNext);
    EXPECT_EQ(f.body.rest(), Rest::Close);
  }
  {
    Fixture f(kPost + "Content-Length: 10\r\n\r\nabc");  // the client goes mid-body
    EXPECT_EQ(f.body.rest(), Rest::Drop);
    EXPECT_FALSE(f.body.dropRest());
    EXPECT_EQ(f.body.rest(), Rest::Close);
  }
}

// A client that stops sending mid-body fails the read once the stall limit passes: the
// connection table shuts the socket's reading side.
TEST(BodyStall, AClientThatSendsNoMoreFailsTheReadAsTimedOut) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ctx);
  client.connect(acceptor.local_endpoint());
  tcp::socket served = acceptor.accept();
  ConnectionTable table(0);
  auto entry = table.add(served.native_handle());
  ASSERT_TRUE(entry);
  ASSERT_TRUE(entry->setPhase(ConnectionTable::Entry::Phase::Serving));
  asio::write(client, asio::buffer(kPost + "Content-Length: 10\r\n\r\nhel"));  // and then nothing

  StallLimitedSocket stream(served, *entry);
  boost::beast::flat_buffer buffer(kHeaderLimit);
  RequestReader reader(stream, buffer);
  Request r;
  ASSERT_TRUE(reader.readHead(r));
  stream.limitStalls(1s);
  RecordingSink sink;
  BodyReader body(reader, sink);
  std::byte piece[16];
  Result<std::size_t> got;
  do {
    got = body.read(piece);
  } while (got && *got != 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Kind, ErrorKind::TimedOut) << got.error().Text;
  EXPECT_EQ(body.received(), 3u);
  EXPECT_EQ(body.rest(), BodyReader<StallLimitedSocket>::Rest::Close);
  entry.reset();
}

}  // namespace
}  // namespace http
