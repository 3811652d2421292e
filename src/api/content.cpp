#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "api/handlers.h"
#include "api/known_size.h"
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

// What a preview read: its lines, whether it stopped short of what the file holds, and whether
// the client went away meanwhile.
struct Preview {
  std::int64_t Lines = 0;
  bool Truncated = false;
  bool ClientGone = false;
};

// Writes the first lines of the file, at most limit, into the reply's content as they are read;
// reads one line beyond that at most, and no more than maxBytes of the file, where the preview
// ends as if the file ended (truncated then says so). A line too long to hold ends the preview
// before it, and truncated says so too, so that a caller can tell a file that is empty from one
// whose first line cannot be shown. A read failure ends the reading quietly.
Preview streamLines(remote::RemoteFile& file, std::int64_t limit, std::int64_t maxBytes, JSONStream& content) {
  std::int64_t taken = 0;
  Preview p;
  LineReader reader([&](std::span<std::byte> room, bool& ended) -> std::size_t {
    if (taken >= maxBytes) {
      p.Truncated = true;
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
  while (const auto line = reader.next()) {
    if (p.Lines == limit) break;
    // Lines are whole, so no UTF-8 sequence is split between two pieces.
    if ((p.Lines > 0 && !content.append("\n")) || !content.append(*line)) {
      p.ClientGone = true;
      return p;
    }
    ++p.Lines;
  }
  if (p.Lines < limit && reader.cutAtLongLine()) p.Truncated = true;
  return p;
}

}  // namespace

void handleContent(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r) {
  const std::string remotePath = queryParam(r, {kContentQuery, "path"});
  const std::int64_t limit = linesLimit(queryParam(r, {kContentQuery, "lines"}));
  auto found = findRemoteFile(s.Sessions, who.Folder, w, remotePath, false);
  if (!found) return;
  auto file = openFoundFile(w, *found);
  if (!file) return;

  // The content streams: 16 MiB of random bytes become about 63 MB of JSON (six bytes for each
  // byte that is no UTF-8), which no preview may hold whole.
  JSONStream reply(w, 200, "content");
  const Preview p = streamLines(*file, limit, s.Limits.ContentMaxBytes, reply);
  if (p.ClientGone) return;
  // A handle that failed its check gives no byte, so nothing of the reply has left yet.
  if (file->changed() && writeChanged(w, *file->changed(), found->Shown)) return;
  const std::optional<std::int64_t> size = knownSize(found->Stat);
  json::Object rest{{"success", true},
                    {"filename", remotepath::base(found->Shown)},
                    {"path", found->Shown},
                    {"size", size ? json::Value(*size) : json::Value(json::Raw{"null"})},
                    {"size_human", size ? formatBytes(*size) : "unknown"},
                    {"lines_read", p.Lines}};
  if (p.Truncated) rest.emplace("truncated", true);
  reply.finish(rest);
}
