#include <algorithm>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "api/remote_file.h"
#include "base/decimal.h"
#include "base/line_reader.h"
#include "base/size_text.h"
#include "frame/reply.h"
#include "remote/path.h"

namespace {

constexpr std::int64_t kDefaultLines = 100;

// The largest number of lines to return: a positive decimal number, else the default.
std::int64_t linesLimit(std::string_view text) {
  const Decimal d = parseDecimal(text);
  return d.State == Decimal::Status::Ok && d.Value > 0 ? d.Value : kDefaultLines;
}

// The first lines of the file, at most limit; reads one line beyond that at most, and no more
// than maxBytes of the file, where the preview ends as if the file ended (truncated then says
// so). A line too long to hold ends the preview before it, and truncated says so too, so that a
// caller can tell a file that is empty from one whose first line cannot be shown. A read failure
// ends the reading quietly.
std::string firstLines(remote::RemoteFile& file, std::int64_t limit, std::int64_t maxBytes, std::int64_t& count,
                       bool& truncated) {
  std::int64_t taken = 0;
  truncated = false;
  LineReader reader([&](std::span<std::byte> room, bool& ended) -> std::size_t {
    if (taken >= maxBytes) {
      truncated = true;
      ended = true;
      return 0;
    }
    room = room.first(static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(room.size()),
                                                                       maxBytes - taken)));
    const remote::Transfer t = file.read(room);
    ended = t.Err.has_value();
    taken += t.Count;
    return static_cast<std::size_t>(t.Count);
  });
  std::string content;
  count = 0;
  while (const auto line = reader.next()) {
    if (count == limit) break;
    if (count > 0) content += '\n';
    content += *line;
    ++count;
  }
  if (count < limit && reader.cutAtLongLine()) truncated = true;
  return content;
}

}  // namespace

void handleContent(const Services& s, http::ResponseWriter& w, const http::Request& r) {
  const std::string remotePath = r.query("path");
  const std::int64_t limit = linesLimit(r.query("lines"));
  auto found = findRemoteFile(s.Sessions, w, remotePath, false);
  if (!found) return;
  auto file = openFoundFile(w, *found);
  if (!file) return;

  std::int64_t count = 0;
  bool truncated = false;
  std::string content = firstLines(*file, limit, s.Limits.ContentMaxBytes, count, truncated);
  if (file->changed() && writeChanged(w, *file->changed(), found->Shown)) return;
  json::Object reply{{"success", true},
                     {"filename", remotepath::base(found->Shown)},
                     {"path", found->Shown},
                     {"size", found->Stat.Size},
                     {"size_human", formatBytes(found->Stat.Size)},
                     {"lines_read", count},
                     {"content", std::move(content)}};
  if (truncated) reply.emplace("truncated", true);
  writeJSON(w, 200, reply);
}
