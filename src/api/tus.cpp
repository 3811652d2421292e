// Resumable uploads (tus 1.0: core, creation, creation-with-upload, termination, expiration).
// The service keeps nothing of an upload in memory: its offset is its temporary file's size on
// the SFTP server, and its target, length, key and expiry travel in the signed token of its URL.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/handlers.h"
#include "api/tus_headers.h"
#include "api/write_failure.h"
#include "api/write_record.h"
#include "base/quote.h"
#include "base/time_text.h"
#include "frame/reply.h"
#include "frame/upload_token.h"
#include "remote/upload.h"
#include "remote/write_error.h"

namespace {

using uploads::TokenState;
using uploads::UploadToken;

// How a request ended, for its audit line.
struct Ending {
  int Status = 0;
  std::string Failure = {};
  std::uint64_t Bytes = 0;
  // What a HEAD wrote, if anything: "tus-delete" for an expired upload removed, "tus-patch" for
  // a whole one put in place.
  std::string_view Wrote = {};
};

Ending refuse(http::ResponseWriter& w, int status, std::string message) {
  writeError(w, status, message);
  return Ending{.Status = status, .Failure = std::move(message)};
}

Ending failed(http::ResponseWriter& w, const Error& err, std::uint64_t bytes = 0) {
  return Ending{.Status = writeFailure(w, err), .Failure = err.Text, .Bytes = bytes};
}

// Every reply says which version it speaks; a request of another is refused before anything.
std::optional<Ending> refuseOtherVersion(http::ResponseWriter& w, const http::Request& r) {
  w.header().set("Tus-Resumable", tus::kVersion);
  if (r.header("Tus-Resumable") == tus::kVersion) return std::nullopt;
  w.header().set("Tus-Version", tus::kVersion);
  return refuse(w, 412, "Resumable uploads need Tus-Resumable: " + std::string(tus::kVersion));
}

void setProgress(http::ResponseWriter& w, std::uint64_t offset, const UploadToken& token) {
  w.header().set("Upload-Offset", std::to_string(offset));
  w.header().set("Upload-Expires", httpDate(static_cast<std::time_t>(token.Expires)));
}

// The body's bytes, at most limit of them; an input that fails says so in failed.
sftp::Input bodyInput(const http::Request& r, std::uint64_t limit, bool& failed) {
  return [&r, limit, &failed, taken = std::uint64_t{0}](std::span<std::byte> out) mutable -> Result<std::size_t> {
    if (r.Body == nullptr || taken == limit) return 0;
    if (out.size() > limit - taken) out = out.first(static_cast<std::size_t>(limit - taken));
    auto got = r.Body->read(out);
    if (!got) {
      failed = true;
      return fail(got.error().wrap("The upload's body broke off"));
    }
    taken += *got;
    return *got;
  };
}

// A body of this request declared to carry more than room bytes, refused before it is read.
bool declaredPast(const http::Request& r, std::uint64_t room) {
  if (r.Body == nullptr) return false;
  const auto declared = r.Body->declaredLength();
  return declared && *declared > room;
}

// Bytes left in a chunked body past what was taken: a client that sends more than it said.
bool bodyGoesOn(const http::Request& r) {
  if (r.Body == nullptr || r.Body->declaredLength()) return false;
  std::array<std::byte, 1> probe{};
  auto got = r.Body->read(probe);
  return got && *got > 0;
}

// What an append left: a body that broke off keeps what the server confirmed, to be continued;
// a server's refusal keeps it too unless the file holds other than those bytes (a WRITE after
// the refused one may have landed), which no offset could continue: then it is given up.
Error settle(remote::SftpSession& session, const remote::WriteTarget& target, remote::Upload& upload,
             const sftp::WriteResult& wrote) {
  const std::string id = upload.id();
  const std::uint64_t confirmed = upload.size();
  if (auto kept = upload.keep(); !kept) return kept.error();
  auto size = remote::uploadedSize(session, target, id);
  if (!size || *size != confirmed) (void)remote::removeUpload(session, target, id);
  return *wrote.Err;
}

// Appends the request's body to upload at its end, up to the upload's length, and puts the file
// in place once it is whole. Replies okStatus with the new offset (and location, when given).
Ending appendBody(http::ResponseWriter& w, const http::Request& r, remote::SftpSession& session,
                  const remote::WriteTarget& target, remote::Upload& upload, const UploadToken& token, int okStatus,
                  std::string_view location = {}) {
  const std::uint64_t start = upload.size();
  bool inputFailed = false;
  const sftp::WriteResult wrote = upload.append(bodyInput(r, token.Length - start, inputFailed));
  if (wrote.Err || bodyGoesOn(r)) {
    if (!wrote.Err) {
      upload.discard();
      return refuse(w, 400, "The body goes past Upload-Length; the upload is given up");
    }
    const Error err = settle(session, target, upload, wrote);
    // A client that broke off reads no reply; what the server confirmed stays for its return.
    if (inputFailed) {
      Ending ending = refuse(w, err.Kind == ErrorKind::TimedOut ? 408 : 400, err.Text);
      ending.Bytes = wrote.Count;
      return ending;
    }
    return failed(w, err, wrote.Count);
  }
  if (upload.size() == token.Length) {
    if (auto placed = upload.finish(remote::Placement::Replace); !placed) return failed(w, placed.error(), wrote.Count);
  } else if (auto kept = upload.keep(); !kept) {
    return failed(w, kept.error(), wrote.Count);
  }
  setProgress(w, start + wrote.Count, token);
  if (!location.empty()) w.header().set("Location", location);
  w.writeHeader(okStatus);
  return Ending{.Status = okStatus, .Failure = {}, .Bytes = wrote.Count};
}

// Where the creation's target is: Upload-Metadata's path, or its filename in the folder ?path=.
Result<std::string> targetOf(const http::Request& r, const std::vector<std::pair<std::string, std::string>>& meta) {
  const auto value = [&](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : meta) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  if (const std::string* path = value("path"); path != nullptr && !path->empty()) return *path;
  const std::string* name = value("filename");
  if (name == nullptr || name->empty()) {
    return fail("Name the upload's target: Upload-Metadata's path, or its filename with ?path=FOLDER");
  }
  if (name->find('/') != std::string::npos) return fail("Upload-Metadata's filename is a name, not a path");
  // Without a folder, the name alone: the key's top (or, unconfined, the login folder).
  std::string folder = queryParam(r, {kUploadsQuery, "path"});
  if (!folder.empty() && !folder.ends_with('/')) folder += '/';
  return folder + *name;
}

Ending create(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r,
              std::string& shown) {
  if (auto refused = refuseOtherVersion(w, r)) return *refused;
  if (!r.header("Upload-Defer-Length").empty()) {
    return refuse(w, 400, "Uploads of a length told later are not offered: give Upload-Length");
  }
  const auto length = tus::parseSize(r.header("Upload-Length"));
  if (!length) return refuse(w, 400, "Upload-Length must be the upload's size in bytes");
  if (s.Limits.UploadMaxBytes > 0 && *length > s.Limits.UploadMaxBytes) {
    return refuse(w, 413, "The upload has " + std::to_string(*length) + " bytes, more than the " +
                              std::to_string(s.Limits.UploadMaxBytes) + " one upload may have (UPLOAD_MAX_BYTES)");
  }
  const auto meta = tus::parseMetadata(r.header("Upload-Metadata"));
  if (!meta) return refuse(w, 400, meta.error().Text);
  auto requested = targetOf(r, *meta);
  if (!requested) return refuse(w, 400, requested.error().Text);
  shown = *requested;
  const bool withBytes = tus::mediaType(r.header("Content-Type")) == tus::kChunkType;
  const bool bodySent = r.Body != nullptr && r.Body->declaredLength() != std::uint64_t{0};
  if (bodySent && !withBytes) return refuse(w, 415, "The upload's bytes go as " + std::string(tus::kChunkType));
  if (declaredPast(r, *length)) return refuse(w, 400, "The body goes past Upload-Length");

  auto lease = s.Sessions.acquire(who.Folder);
  if (!lease) return failed(w, lease.error());
  remote::SftpSession& session = **lease;
  auto target = session.resolveForWrite(*requested);
  if (!target) return failed(w, target.error());
  shown = target->Shown;
  if (target->Existing && target->Existing->IsDir) return refuse(w, 409, quoted(target->Shown) + " is a folder");
  auto upload = remote::Upload::create(session, *target);
  if (!upload) return failed(w, upload.error());

  const UploadToken token{.Id = upload->id(),
                          .Path = target->Shown,
                          .Length = *length,
                          .Principal = who.Name,
                          .Expires = s.Gate.Time.UnixSeconds() + s.Uploads->lifetimeSec()};
  const std::string location = r.Path + "/" + s.Uploads->seal(token);
  if (*length == 0) {
    if (auto placed = upload->finish(remote::Placement::Replace); !placed) return failed(w, placed.error());
    setProgress(w, 0, token);
    w.header().set("Location", location);
    w.writeHeader(201);
    return Ending{.Status = 201};
  }
  if (!withBytes) {
    if (auto kept = upload->keep(); !kept) return failed(w, kept.error());
    setProgress(w, 0, token);
    w.header().set("Location", location);
    w.writeHeader(201);
    return Ending{.Status = 201};
  }
  Ending ending = appendBody(w, r, session, *target, *upload, token, 201, location);
  // A creation that failed told the client no address to continue at: nothing stays behind.
  if (ending.Status != 201) (void)remote::removeUpload(session, *target, token.Id);
  return ending;
}

// The token of the request's path, checked: only the key that began the upload goes on with it,
// and an upload past its expiry is removed when seen.
struct Opened {
  UploadToken Token = {};
  std::optional<Ending> Refused = {};
};

Opened openToken(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r) {
  const std::string_view text = std::string_view(r.Path).substr(r.Path.rfind('/') + 1);
  auto opened = s.Uploads->open(text, s.Gate.Time.UnixSeconds());
  if (opened.State == TokenState::Invalid) return {.Token = {}, .Refused = refuse(w, 404, "No such upload")};
  if (opened.Token.Principal != who.Name) {
    return {.Token = {}, .Refused = refuse(w, 403, "This upload was begun by another key")};
  }
  if (opened.State == TokenState::Expired) {
    if (auto lease = s.Sessions.acquire(who.Folder)) {
      if (auto target = (*lease)->resolveForWrite(opened.Token.Path)) {
        (void)remote::removeUpload(**lease, *target, opened.Token.Id);
      }
    }
    Ending gone = refuse(w, 410, "This upload has expired");
    gone.Wrote = "tus-delete";
    return {.Token = std::move(opened.Token), .Refused = std::move(gone)};
  }
  return {.Token = std::move(opened.Token), .Refused = std::nullopt};
}

Ending patch(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r,
             std::string& shown) {
  if (auto refused = refuseOtherVersion(w, r)) return *refused;
  Opened opened = openToken(s, who, w, r);
  shown = opened.Token.Path;
  if (opened.Refused) return *opened.Refused;
  const UploadToken& token = opened.Token;
  if (tus::mediaType(r.header("Content-Type")) != tus::kChunkType) {
    return refuse(w, 415, "A PATCH's body goes as " + std::string(tus::kChunkType));
  }
  const auto offset = tus::parseSize(r.header("Upload-Offset"));
  if (!offset) return refuse(w, 400, "Upload-Offset must be the offset in bytes the body goes at");
  if (*offset > token.Length || declaredPast(r, token.Length - *offset)) {
    return refuse(w, 400, "The body goes past Upload-Length");
  }
  auto lease = s.Sessions.acquire(who.Folder);
  if (!lease) return failed(w, lease.error());
  remote::SftpSession& session = **lease;
  auto target = session.resolveForWrite(token.Path);
  if (!target) return failed(w, target.error());
  auto upload = remote::Upload::reopen(session, *target, token.Id);
  if (!upload) return failed(w, upload.error());
  if (upload->size() != *offset) {
    w.header().set("Upload-Offset", std::to_string(upload->size()));
    (void)upload->keep();
    return refuse(w, 409, "Upload-Offset " + std::to_string(*offset) + " is not where the upload stands (" +
                              std::to_string(upload->size()) + ")");
  }
  return appendBody(w, r, session, *target, *upload, token, 204);
}

// How far the upload has come. One found whole (its bytes all there, but not yet in place, as
// when the connection to the server broke at its end) is put in place, so that it can end.
Ending head(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r,
            std::string& shown) {
  w.header().set("Cache-Control", "no-store");
  if (auto refused = refuseOtherVersion(w, r)) return *refused;
  Opened opened = openToken(s, who, w, r);
  shown = opened.Token.Path;
  if (opened.Refused) return *opened.Refused;
  const UploadToken& token = opened.Token;
  auto lease = s.Sessions.acquire(who.Folder);
  if (!lease) return failed(w, lease.error());
  auto target = (*lease)->resolveForWrite(token.Path);
  if (!target) return failed(w, target.error());
  auto size = remote::uploadedSize(**lease, *target, token.Id);
  if (!size) return failed(w, size.error());
  std::string_view wrote;
  if (*size == token.Length) {
    wrote = "tus-patch";
    auto upload = remote::Upload::reopen(**lease, *target, token.Id);
    if (!upload) return Ending{failed(w, upload.error()).Status, upload.error().Text, 0, wrote};
    if (auto placed = upload->finish(remote::Placement::Replace); !placed) {
      return Ending{failed(w, placed.error()).Status, placed.error().Text, 0, wrote};
    }
  }
  w.header().set("Upload-Length", std::to_string(token.Length));
  setProgress(w, *size, token);
  w.writeHeader(200);
  return Ending{.Status = 200, .Failure = {}, .Bytes = 0, .Wrote = wrote};
}

Ending terminate(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r,
                 std::string& shown) {
  if (auto refused = refuseOtherVersion(w, r)) return *refused;
  Opened opened = openToken(s, who, w, r);
  shown = opened.Token.Path;
  if (opened.Refused) return *opened.Refused;
  auto lease = s.Sessions.acquire(who.Folder);
  if (!lease) return failed(w, lease.error());
  auto target = (*lease)->resolveForWrite(opened.Token.Path);
  if (!target) return failed(w, target.error());
  if (auto removed = remote::removeUpload(**lease, *target, opened.Token.Id); !removed) {
    return failed(w, removed.error());
  }
  w.writeHeader(204);
  return Ending{.Status = 204};
}

void record(const Services& s, const Principal& who, const http::Request& r, std::string_view operation,
            std::string_view shown, const Ending& ending) {
  recordWrite(s, who, r,
              WriteRecord{.Operation = operation, .Path = shown, .Bytes = ending.Bytes, .Status = ending.Status,
                          .Failure = ending.Failure});
}

}  // namespace

// The route's own path takes POST alone (the guard refuses the others), the paths below it HEAD,
// PATCH and DELETE, each also as a POST that names it in X-HTTP-Method-Override.
void handleUploads(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r) {
  std::string shown;
  if (r.Path == kUploadsPath) {
    const Ending ending = create(s, who, w, r, shown);
    record(s, who, r, "tus-create", shown, ending);
    return;
  }
  const std::string_view method = r.Method == "POST" ? r.header("X-HTTP-Method-Override") : r.Method;
  if (method == "PATCH") {
    const Ending ending = patch(s, who, w, r, shown);
    record(s, who, r, "tus-patch", shown, ending);
  } else if (r.Method == "DELETE") {
    const Ending ending = terminate(s, who, w, r, shown);
    record(s, who, r, "tus-delete", shown, ending);
  } else if (method == "HEAD") {
    const Ending ending = head(s, who, w, r, shown);
    // Asking is no write; removing an expired upload's file, or putting a whole one in place, is.
    if (!ending.Wrote.empty()) record(s, who, r, ending.Wrote, shown, ending);
  } else {
    w.header().set("Allow", std::string(kUploadMethods) + ", OPTIONS");
    w.header().set("Tus-Resumable", tus::kVersion);
    writeError(w, 405, "A POST to an upload's URL names HEAD, PATCH or DELETE in X-HTTP-Method-Override");
  }
}

void tusOptions(const Services& s, http::ResponseWriter& w) {
  w.header().set("Tus-Resumable", tus::kVersion);
  w.header().set("Tus-Version", tus::kVersion);
  w.header().set("Tus-Extension", tus::kExtensions);
  if (s.Limits.UploadMaxBytes > 0) w.header().set("Tus-Max-Size", std::to_string(s.Limits.UploadMaxBytes));
}
