#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "http/response_writer.h"

// Writes a JSON reply: "Content-Type: application/json", the status, then the whole document
// and a line feed in one write. A client that has gone away is not an error here.
void writeJSON(http::ResponseWriter& w, int status, const json::Object& data);

// Writes the failure envelope {"message":…,"success":false} with the given status.
void writeError(http::ResponseWriter& w, int status, std::string_view message);

// A JSON reply written as it is made: its first member, a string, in pieces, then the other
// members at the end. A reply that stays within heldBytes goes out exactly as writeJSON sends
// it, with a length; a larger one leaves as it grows, streamed (chunked, no length), so that its
// value is never held whole. Once it has started nothing can turn it into an error reply.
class JSONStream {
 public:
  static constexpr std::size_t kHeldBytes = 64 * 1024;

  // The first member's name must sort before every member that finish is given. Does not take
  // ownership of the writer, which must outlive the stream.
  JSONStream(http::ResponseWriter& w, int status, std::string_view firstName, std::size_t heldBytes = kHeldBytes);

  // Appends text to the first member's value. Each piece is escaped on its own, so a UTF-8
  // sequence must not be split between two. False once the client has gone.
  bool append(std::string_view text);
  // Ends the first member and writes the others, the closing brace and the line feed.
  void finish(const json::Object& rest);

 private:
  // Starts the streamed reply if it has not started, and sends what is held.
  bool send();

  http::ResponseWriter& w_;
  const int status_;
  const std::size_t heldBytes_;
  std::string out_;  // bytes not yet handed to the writer
  bool started_ = false;
  bool gone_ = false;
};
