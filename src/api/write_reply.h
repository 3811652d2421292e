#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/query_params.h"
#include "api/services.h"
#include "api/write_record.h"
#include "base/error.h"
#include "base/json.h"
#include "http/request.h"
#include "remote/session.h"

// The reply of one file operation (mkdir, move, copy, delete) and its record: every way it
// answers records the write once (see recordWrite), with the status sent and the failure's text.
class WriteReply {
 public:
  // The record's Operation, Path and To as the request gave them; they must outlive the reply.
  WriteReply(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r,
             WriteRecord record);
  WriteReply(const WriteReply&) = delete;
  WriteReply& operator=(const WriteReply&) = delete;

  // The failure envelope with status and message.
  void refuse(int status, std::string message);
  // A failure of the server or the session, answered by writeFailure. Its text is put after
  // context ("Failed to move 'a' to 'b': permission denied") unless it is a refusal of the
  // service's own (a path outside the key's folder, a path that changed, a busy server), whose
  // words stay as they are.
  void failed(const Error& err, std::string_view context = {});
  // A success: body, "success": true added, with status.
  void done(int status, json::Object body, std::uint64_t bytes = 0);

 private:
  void record(int status, std::string failure, std::uint64_t bytes);

  const Services& s_;
  const Principal& who_;
  http::ResponseWriter& w_;
  const http::Request& r_;
  WriteRecord record_;
};

// A yes-or-no query parameter: absent, "0" or "false" is no, "1" or "true" is yes; anything else
// is none.
std::optional<bool> queryFlag(const http::Request& r, DeclaredParam name);

// The entry a write made or left at target, as a listing shows it (api/file_item.h): its
// Existing, named by its path as shown.
json::Raw writtenEntry(const remote::WriteTarget& target);
