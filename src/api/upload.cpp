#include <optional>
#include <string>

#include "api/file_item.h"
#include "api/handlers.h"
#include "api/session_error.h"
#include "api/upload_body.h"
#include "api/validators.h"
#include "api/write_failure.h"
#include "api/write_precondition.h"
#include "api/write_record.h"
#include "base/quote.h"
#include "frame/reply.h"
#include "remote/upload.h"

namespace {

// The reply's "file": the entry as a listing of its folder shows it.
json::Raw fileEntry(const remote::WriteTarget& target, remote::Entry entry) {
  std::string dir = target.Shown.substr(0, target.Shown.size() - target.Name.size());
  if (dir.empty()) dir = ".";
  std::string extension = extensionOf(entry.Name);
  const FileItem item = makeFileItem(remotepath::Joiner(dir), std::move(entry), std::move(extension));
  std::string array = encodeFileItems({item})->Text;
  return json::Raw{array.substr(1, array.size() - 2)};  // the one object of the array
}

}  // namespace

// Streams the body into a temporary file beside the target and renames it over the target once
// the body is whole, so that the target is never seen half written and a failed upload leaves it
// as it was. Every refusal (path, size, preconditions, a folder in the way) comes before a byte
// of the body is read.
void handleFilePut(const Services& s, const Principal& who, http::ResponseWriter& w, const http::Request& r) {
  const std::string requested = queryParam(r, {kFileQuery, "path"});
  WriteRecord record{.Operation = "put", .Path = requested};
  std::string failure;
  const auto refuse = [&](int status, std::string text) {
    failure = std::move(text);
    writeError(w, status, failure);
    record.Status = status;
  };
  const auto failed = [&](const Error& err, bool precondition = false) {
    failure = err.Text;
    record.Status = writeFailure(w, err, precondition);
  };
  const auto done = [&] {
    record.Failure = failure;
    recordWrite(s, who, r, record);
  };

  const std::uint64_t limit = s.Limits.UploadMaxBytes;
  const std::optional<std::uint64_t> declared = r.Body ? r.Body->declaredLength() : std::optional<std::uint64_t>(0);
  if (requested.empty()) {
    refuse(400, "Missing required parameter 'path'.");
    return done();
  }
  if (limit > 0 && declared && *declared > limit) {
    refuse(413, "The upload has " + std::to_string(*declared) + " bytes, more than the " + std::to_string(limit) +
                    " one upload may have (UPLOAD_MAX_BYTES)");
    return done();
  }

  auto session = s.Sessions.acquire(who.Folder);
  if (!session) {
    failed(session.error());
    return done();
  }
  auto target = (*session)->resolveForWrite(requested);
  if (!target) {
    failed(target.error());
    return done();
  }
  record.Path = target->Shown;
  if (target->Existing && target->Existing->IsDir) {
    refuse(409, quoted(target->Shown) + " is a folder");
    return done();
  }
  const WritePrecondition precondition =
      judgeWrite(r, target->Existing.has_value(), target->Existing ? entryETag(*target->Existing) : std::string());
  if (precondition.Refusal) {
    refuse(412, *precondition.Refusal);
    return done();
  }

  auto upload = remote::Upload::create(**session, *target);
  if (!upload) {
    failed(upload.error());
    return done();
  }
  std::optional<Error> bodyFailure;
  const sftp::Input body = uploadInput(r, limit, bodyFailure);
  const sftp::WriteResult written = upload->append(body);
  record.Bytes = written.Count;
  if (bodyFailure) {
    upload->discard();
    const bool tooLarge = limit > 0 && r.Body->received() > limit;
    const bool stalled = bodyFailure->Kind == ErrorKind::TimedOut;
    refuse(tooLarge ? 413 : stalled ? 408 : 400,
           tooLarge ? bodyFailure->Text : "The upload's body broke off: " + bodyFailure->Text);
    return done();
  }
  if (written.Err) {
    upload->discard();
    failed(written.Err->wrap("cannot upload to " + quoted(target->Shown)));
    return done();
  }
  auto placed =
      upload->finish(precondition.MustNotExist ? remote::Placement::MustNotExist : remote::Placement::Replace);
  if (!placed) {
    failed(placed.error(), precondition.MustNotExist);
    return done();
  }
  remote::Entry entry = std::move(*placed);
  if (const std::string etag = entryETag(entry); !etag.empty()) w.header().set("ETag", etag);
  record.Status = target->Existing ? 200 : 201;
  json::Object reply{{"success", true}};
  reply.emplace("file", fileEntry(*target, std::move(entry)));
  writeJSON(w, record.Status, reply);
  done();
}
