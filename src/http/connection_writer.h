#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/byte_sink.h"
#include "http/framing.h"
#include "http/response_writer.h"

namespace http {

// The response writer of one request on a client connection.
//
// Bytes are queued and sent to the sink in writes of at least 64 KiB; everything is out when
// finish() returns. The framing is decided once, by decideFraming, when the head is queued: at
// the first write when the handler set a "Content-Length" or declared the body streamed, else at
// the second write or at finish, so that a handler that wrote its body in one piece gets a length
// instead of chunks.
class ConnectionWriter final : public ResponseWriter {
 public:
  // Takes ownership of neither the sink nor the method's text; both must outlive the writer.
  // mayKeepAlive, asked once when the head is queued, says false when the connection closes after
  // this reply whatever the reply (a request body is left that the server will not read).
  ConnectionWriter(ByteSink& sink, std::string_view method, bool http11, bool keepAlive,
                   std::function<bool()> mayKeepAlive = {});

  // The request's id, sent as "X-Request-Id" after the handler's headers in whatever reply goes
  // out, so that the handlers' own order stays as it is.
  void nameRequest(std::string id) { requestId_ = std::move(id); }

  void writeHeader(int status) override;
  Result<void> write(std::string_view data) override;
  void abort() override;

  // Sends what is still owed after the handler returned. True when the connection may serve
  // another request: the client asked for keep-alive, every write went through, the body is as
  // long as announced and the handler did not abort it.
  bool finish();

  // The committed status (0 before), and the body bytes that reached the sink.
  [[nodiscard]] int status() const { return status_; }
  [[nodiscard]] std::uint64_t bodyBytesSent() const { return bodySent_; }

 private:
  // Bytes go out in writes of at least kFlushBytes: a download's 32 KiB pieces would otherwise
  // each cost a system call and a wake-up of the client. The piece that fills a write is sent
  // from where it lies, not copied into the queue.
  static constexpr std::size_t kFlushBytes = 64 * 1024;

  // Decides the framing and queues the head, then the held first write if there is one.
  Result<void> start(std::optional<std::uint64_t> wholeBody);
  Result<void> writeBody(std::string_view data);
  [[nodiscard]] std::string head() const;
  // Queues bytes for the sink, sending them once kFlushBytes have gathered.
  Result<void> send(std::string_view a, std::string_view b = {}, std::string_view c = {});
  // Sends the queue, followed by the bytes given.
  Result<void> flush(std::string_view a = {}, std::string_view b = {}, std::string_view c = {});

  ByteSink& sink_;
  const std::string_view method_;
  const bool http11_;
  const bool keepAlive_;
  const std::function<bool()> mayKeepAlive_;
  int status_ = 0;
  std::optional<std::uint64_t> declaredLength_;
  std::optional<Framing> framing_;  // set once the head is queued
  bool broken_ = false;
  bool aborted_ = false;
  bool holding_ = false;
  std::uint64_t written_ = 0;  // body bytes the handler wrote and the framing accepted
  std::uint64_t queuedBody_ = 0;  // body bytes in out_
  std::uint64_t bodySent_ = 0;    // body bytes the sink took
  std::string held_;           // the first write, until we know whether another follows
  std::string out_;            // bytes queued for the sink
  std::string requestId_;
};

}  // namespace http
