#include "api/write_reply.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "api/file_item.h"
#include "api/write_failure.h"
#include "frame/reply.h"
#include "remote/path.h"

WriteReply::WriteReply(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r,
                       WriteRecord record)
    : s_(s), who_(who), w_(w), r_(r), record_(record) {}

void WriteReply::record(int status, std::string failure, std::uint64_t bytes) {
  record_.Status = status;
  record_.Failure = failure;
  record_.Bytes = bytes;
  recordWrite(s_, who_, r_, record_);
}

void WriteReply::refuse(int status, std::string message) {
  writeError(w_, status, message);
  record(status, std::move(message), 0);
}

void WriteReply::failed(const Error& err, std::string_view context) {
  const bool ownWords = err.Kind == ErrorKind::Denied || err.Kind == ErrorKind::Changed ||
                        err.Kind == ErrorKind::Busy || context.empty();
  const Error told = ownWords ? err : err.wrap(context);
  record(writeFailure(w_, told), told.Text, 0);
}

void WriteReply::done(int status, json::Object body, std::uint64_t bytes) {
  body.insert_or_assign("success", true);
  writeJSON(w_, status, body);
  record(status, {}, bytes);
}

std::optional<bool> queryFlag(const http::Request& r, DeclaredParam name) {
  const std::string value = queryParam(r, name);
  if (value.empty() || value == "0" || value == "false") return false;
  if (value == "1" || value == "true") return true;
  return std::nullopt;
}

json::Raw writtenEntry(const remote::WriteTarget& target) {
  if (!target.Existing) return json::Raw{"null"};
  remote::Entry entry = *target.Existing;
  entry.Name = target.Name;
  std::string folder = target.Shown.substr(0, target.Shown.size() - std::min(target.Shown.size(), target.Name.size()));
  if (folder.empty()) folder = ".";
  std::string extension = extensionOf(entry.Name);
  const std::vector<FileItem> items{makeFileItem(remotepath::Joiner(folder), std::move(entry), std::move(extension))};
  std::string text = encodeFileItems(items)->Text;  // "[{...}]"
  return json::Raw{text.substr(1, text.size() - 2)};
}
