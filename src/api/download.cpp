#include <optional>
#include <string>

#include "api/download.h"

#include "api/byte_range.h"
#include "api/handlers.h"
#include "api/inline_type.h"
#include "api/known_size.h"
#include "api/remote_file.h"
#include "api/validators.h"
#include "frame/reply.h"
#include "remote/path.h"
#include "remote/streamed_copy.h"

namespace {

void setValidators(http::ResponseWriter& w, const Validators& v) {
  if (!v.ETag.empty()) w.header().set("ETag", v.ETag);
  if (!v.LastModified.empty()) w.header().set("Last-Modified", v.LastModified);
}

}  // namespace

// Streams the file, or the one byte range asked for, into the body. The status is committed with
// the first bytes read, so that a file the server refuses to read gets an error reply rather than
// a 200 with an empty body; from then on a failure can only shorten the body: the reply is
// aborted, and the HTTP layer closes the client connection without ending the body.
void handleDownload(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r) {
  const std::optional<bool> inlineWanted = inlineParameter(queryParam(r, {kDownloadQuery, "inline"}));
  if (!inlineWanted) {
    forbidSniffing(w);
    writeError(w, 400, kInlineParameterRefused);
    return;
  }
  sendFile(s, who, w, r, queryParam(r, {kDownloadQuery, "path"}), *inlineWanted);
}

void sendFile(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r,
              const std::string& remotePath, bool inlineWanted) {
  w.header().set("Accept-Ranges", "bytes");
  forbidSniffing(w);
  auto found = findRemoteFile(s.Sessions, who.Folder, w, remotePath, true);
  if (!found) return;

  const remote::Entry& stat = found->Stat;
  // A size the server did not give, or one from 2^63 on, is unknown: the file is sent without a
  // length or ranges until the server's end of file, and a size no file has gives no validators.
  const std::optional<std::int64_t> known = knownSize(stat);
  const bool sizeUnknown = !known;
  const std::int64_t size = known.value_or(0);
  const Validators validators =
      stat.HasSize && sizeUnknown
          ? Validators{}
          : Validators::of(known, stat.HasMtime ? std::optional(stat.Mtime) : std::nullopt);
  if (notModified(r, validators)) {
    setValidators(w, validators);
    w.writeHeader(304);
    return;
  }
  const RangeRequest range =
      !sizeUnknown && rangeStillApplies(r, validators) ? parseRange(r.header("Range"), size) : RangeRequest{};
  if (range.What == RangeRequest::Kind::Unsatisfiable) {
    w.header().set("Content-Range", "bytes */" + std::to_string(size));
    writeError(w, 416, "Requested range not satisfiable: the file has " + std::to_string(size) + " bytes");
    return;
  }

  auto file = openFoundFile(w, *found);
  if (!file) return;

  const bool partial = range.What == RangeRequest::Kind::Part;
  const std::int64_t length = partial ? range.length() : size;
  const auto commit = [&] {
    const std::string filename = remotepath::base(found->Shown);
    setPresentation(w, presentation(filename, inlineWanted));
    if (sizeUnknown) {
      w.declareStreamedBody();
    } else {
      w.header().set("Content-Length", std::to_string(length));
      w.header().set("X-File-Size", std::to_string(size));
    }
    w.header().set("X-File-Name", filename);
    setValidators(w, validators);
    if (partial) {
      w.header().set("Content-Range", "bytes " + std::to_string(range.First) + "-" + std::to_string(range.Last) +
                                          "/" + std::to_string(size));
    }
    w.writeHeader(partial ? 206 : 200);
  };
  if (r.Method == "HEAD" || (length == 0 && !sizeUnknown)) {  // nothing to send; a HEAD's body would be dropped
    commit();
    return;
  }

  bool committed = false;
  const auto output = [&](std::span<const std::byte> data) {
    if (!committed) {
      commit();
      committed = true;
    }
    return w.write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  };
  // A known size is read exactly: a file that grew since it was looked at arrives whole as of
  // then, its bytes beyond the declared length left unread.
  const remote::Transfer sent =
      sizeUnknown ? file->copy(output)
                  : remote::copyRangeOver(s.Sessions, who.Folder, *file, found->Real, stat, partial ? range.First : 0,
                                          length, output);
  if (committed) {
    // A file of unknown size goes out chunked: a failure must not end it with a last chunk.
    if (sent.Err) w.abort();
    return;
  }
  if (sent.Err && writeChanged(w, *sent.Err, found->Shown)) return;
  if (sent.Err) {
    writeError(w, 500, "Failed to read remote file: " + sent.Err->Text);
    return;
  }
  commit();  // the file ended before its first byte: an empty chunked body, or a short one that closes
}
