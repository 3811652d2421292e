#include "remote/upload.h"

#include <openssl/rand.h>

#include <array>
#include <random>
#include <utility>

#include "base/quote.h"
#include "remote/write_error.h"
#include "sftp/messages.h"
#include "sftp/same_file.h"
#include "sftp/status.h"

namespace remote {

namespace {

template <class T>
std::optional<Error> errorOf(const Result<T>& r) {
  return r ? std::nullopt : std::optional<Error>(r.error());
}

// The server's path of upload id's temporary file for target.
std::string temporaryPathOf(const WriteTarget& target, std::string_view id) {
  WriteTarget temporary{.Folder = target.Folder, .Name = temporaryName(id, target.Name), .Shown = {}, .Existing = {}};
  return temporary.path();
}

// The permissions a replaced file lends its successor: the access bits alone.
sftp::Attributes inheritedAttrs(const WriteTarget& target) {
  sftp::Attributes attrs;
  if (target.Existing && kindOf(*target.Existing) == EntryKind::File && target.Existing->HasPermissions) {
    attrs.Flags = sftp::SSH_FILEXFER_ATTR_PERMISSIONS;
    attrs.Permissions = target.Existing->Permissions & 0777;
  }
  return attrs;
}

// LSTAT of a temporary file, which must be a regular file (ErrorKind::Changed when anything
// else stands there).
Result<sftp::Attributes> lstatTemporary(sftp::Client& client, const std::string& path) {
  auto attrs = client.lstat(path);
  if (!attrs) return fail(attrs.error());
  if (auto why = sftp::unexpectedAtPath(*attrs, false)) return fail(sftp::changedError(false, *why));
  return attrs;
}

Error notAnUploadId() { return Error("Access denied: not an upload id", ErrorKind::Denied); }

// What a STATUS that answers a request without a result says.
Result<void> statusAnswer(Result<sftp::Reply> reply) {
  if (!reply) return fail(reply.error());
  if (reply->Type != sftp::SSH_FXP_STATUS) return fail(sftp::unexpectedPacketError(reply->Type));
  sftp::Reader r(reply->Payload);
  const sftp::StatusReply status = sftp::parseStatus(r);
  if (!r.ok()) return fail(sftp::packetTooShortError());
  if (auto err = sftp::statusError(status.Code, status.Message)) return fail(std::move(*err));
  return {};
}

}  // namespace

std::string newUploadId() {
  std::array<unsigned char, kUploadIdDigits / 2> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device device;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(device());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (const unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0xF];
  }
  return id;
}

bool isUploadId(std::string_view id) {
  if (id.size() != kUploadIdDigits) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string temporaryName(std::string_view id, std::string_view name) {
  std::string out(kUploadPrefix);
  out += id;
  out += '-';
  const std::size_t room = out.size() < kMaxNameBytes ? kMaxNameBytes - out.size() : 0;
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name = name.substr(0, cut);
  }
  out += name;
  return out;
}

Upload::Upload(SessionHold hold, std::string handle, std::string id, std::string temporaryPath,
               std::string targetPath, std::string name, std::string shown, std::uint64_t size)
    : hold_(std::move(hold)),
      handle_(std::move(handle)),
      id_(std::move(id)),
      temporaryPath_(std::move(temporaryPath)),
      targetPath_(std::move(targetPath)),
      name_(std::move(name)),
      shown_(std::move(shown)),
      size_(size) {}

Upload::Upload(Upload&& other) noexcept = default;

Upload::~Upload() { discard(); }

Result<Upload> Upload::create(SftpSession& session, const WriteTarget& target) {
  std::string id = newUploadId();
  std::string temporary = temporaryPathOf(target, id);
  SessionHold hold = session.hold();
  auto handle = hold.client().openFile(temporary, sftp::SSH_FXF_WRITE | sftp::SSH_FXF_CREAT | sftp::SSH_FXF_EXCL,
                                       inheritedAttrs(target));
  if (!handle) {
    hold.note(handle.error());
    hold.end(true);
    return fail(handle.error().wrap("cannot upload to " + quoted(target.Shown)));
  }
  return Upload(std::move(hold), std::move(*handle), std::move(id), std::move(temporary), target.path(), target.Name, target.Shown, 0);
}

Result<Upload> Upload::reopen(SftpSession& session, const WriteTarget& target, std::string_view id) {
  if (!isUploadId(id)) return fail(notAnUploadId());
  std::string temporary = temporaryPathOf(target, id);
  SessionHold hold = session.hold();
  sftp::Client& client = hold.client();
  const auto failWith = [&](const Error& err) -> Result<Upload> {
    hold.note(err);
    hold.end(true);
    return fail(err);
  };
  auto atPath = lstatTemporary(client, temporary);
  if (!atPath) return failWith(atPath.error());
  auto handle = client.openFile(temporary, sftp::SSH_FXF_WRITE);
  if (!handle) return failWith(handle.error());
  auto opened = client.fstat(*handle);
  if (auto err = sftp::checkOpened(opened, *atPath, false)) {
    (void)client.closeHandle(*handle);
    return failWith(*err);
  }
  return Upload(std::move(hold), std::move(*handle), std::string(id), std::move(temporary), target.path(),
                target.Name, target.Shown, opened->Size);
}

sftp::WriteResult Upload::append(const sftp::Input& input) {
  if (!hold_ || handle_.empty()) return {.Count = 0, .Err = Error("the upload is closed")};
  // The input's own failure (the client gone) leaves the stream to the server in step.
  bool inputFailed = false;
  const sftp::Input counted = [&](std::span<std::byte> out) -> Result<std::size_t> {
    auto n = input(out);
    if (!n) inputFailed = true;
    return n;
  };
  sftp::WriteResult result = hold_.client().writeFrom(handle_, size_, counted);
  size_ += result.Count;
  if (!inputFailed) hold_.note(result.Err);
  return result;
}

Result<sftp::Attributes> Upload::flushAndClose() {
  sftp::Client& client = hold_.client();
  sftp::BatchRequester& batch = client;
  const bool sync = client.offers(sftp::kFsync);
  const std::uint32_t syncId = sync ? batch.nextId() : 0;
  const std::uint32_t statId = batch.nextId();
  const std::uint32_t closeId = batch.nextId();
  std::vector<std::uint32_t> ids;
  std::vector<std::byte> packets;
  const auto add = [&](std::uint32_t id, const std::vector<std::byte>& packet) {
    ids.push_back(id);
    packets.insert(packets.end(), packet.begin(), packet.end());
  };
  if (sync) add(syncId, sftp::encodeFsync(syncId, handle_));
  add(statId, sftp::encodeIdString(sftp::SSH_FXP_FSTAT, statId, handle_));
  add(closeId, sftp::encodeIdString(sftp::SSH_FXP_CLOSE, closeId, handle_));
  handle_.clear();
  // Every answer is taken, so that none is left outstanding; the first failure counts.
  Result<sftp::Attributes> closed = sftp::Attributes{};
  if (auto sent = batch.send(ids, packets); !sent) {
    closed = fail(sent.error());
  } else {
    const Result<void> synced = sync ? statusAnswer(batch.await(syncId)) : Result<void>{};
    Result<sftp::Attributes> attrs = sftp::attrsReply(batch.await(statId));
    const Result<void> done = statusAnswer(batch.await(closeId));
    // A server that cannot say what the handle is still wrote it: the size is known here.
    if (!attrs && attrs.error().Kind == ErrorKind::Status) {
      sftp::Attributes known;
      known.Flags = sftp::SSH_FILEXFER_ATTR_SIZE;
      known.Size = size_;
      attrs = known;
    }
    closed = !synced ? fail(synced.error()) : !attrs ? fail(attrs.error()) : !done ? fail(done.error()) : attrs;
  }
  hold_.note(errorOf(closed));
  return closed;
}

Result<Entry> Upload::finish(Placement placement) {
  if (!hold_) return fail("the upload is closed");
  const auto failWith = [&](const Error& err) -> Result<Entry> {
    hold_.note(err);
    discard();
    return fail(err.Code == sftp::SSH_FX_FILE_ALREADY_EXISTS ? err
                                                              : err.wrap("the upload could not be put in place"));
  };
  if (handle_.empty()) return failWith(Error("the upload is closed"));
  auto flushed = flushAndClose();
  if (!flushed) return failWith(flushed.error());
  sftp::Client& client = hold_.client();
  // What stands at the target when a RENAME failed: a folder is never replaced.
  const auto inTheWay = [&]() -> std::optional<sftp::Attributes> {
    auto there = client.lstat(targetPath_);
    return there ? std::optional(*there) : std::nullopt;
  };
  const std::string exists = quoted(shown_) + " already exists";
  const std::string folderThere = "a folder is at " + quoted(shown_);

  if (placement == Placement::MustNotExist) {
    // OpenSSH's RENAME links the new name, so it cannot replace; the LSTAT before it keeps a
    // server whose RENAME would replace from doing so, but for a race.
    if (inTheWay()) return failWith(alreadyExists(exists));
    if (auto renamed = client.rename(temporaryPath_, targetPath_); !renamed) {
      return failWith(inTheWay() ? alreadyExists(exists) : renamed.error());
    }
  } else if (client.offers(sftp::kPosixRename)) {
    if (auto renamed = client.posixRename(temporaryPath_, targetPath_); !renamed) {
      const auto there = inTheWay();
      return failWith(there && there->isDirectory() ? alreadyExists(folderThere) : renamed.error());
    }
  } else if (auto renamed = client.rename(temporaryPath_, targetPath_); !renamed) {
    const auto there = inTheWay();
    if (!there) return failWith(renamed.error());
    if (there->isDirectory()) return failWith(alreadyExists(folderThere));
    // No rename that replaces: the target goes first, and until the RENAME it is missing.
    if (auto removed = client.removeFile(targetPath_); !removed) return failWith(removed.error());
    if (auto again = client.rename(temporaryPath_, targetPath_); !again) return failWith(again.error());
  }
  hold_.end(true);
  return entryOf(name_, *flushed);
}

Result<void> Upload::keep() {
  if (!hold_) return fail("the upload is closed");
  Result<void> flushed;
  if (!handle_.empty()) {
    if (auto closed = flushAndClose(); !closed) flushed = fail(closed.error());
  }
  hold_.end(true);
  return flushed;
}

void Upload::discard() {
  if (!hold_) return;
  sftp::Client& client = hold_.client();
  if (!handle_.empty()) {
    hold_.note(errorOf(client.closeHandle(handle_)));
    handle_.clear();
  }
  hold_.note(errorOf(client.removeFile(temporaryPath_)));
  hold_.end(true);
}

Result<void> removeUpload(SftpSession& session, const WriteTarget& target, std::string_view id) {
  if (!isUploadId(id)) return fail(notAnUploadId());
  const std::string temporary = temporaryPathOf(target, id);
  SessionHold hold = session.hold();
  sftp::Client& client = hold.client();
  auto atPath = lstatTemporary(client, temporary);
  Result<void> removed = atPath ? client.removeFile(temporary) : fail(atPath.error());
  hold.note(errorOf(removed));
  hold.end(true);
  return removed;
}

Result<std::uint64_t> uploadedSize(SftpSession& session, const WriteTarget& target, std::string_view id) {
  if (!isUploadId(id)) return fail(notAnUploadId());
  SessionHold hold = session.hold();
  auto attrs = lstatTemporary(hold.client(), temporaryPathOf(target, id));
  hold.note(errorOf(attrs));
  hold.end(true);
  if (!attrs) return fail(attrs.error());
  return attrs->Size;
}

}  // namespace remote
