#include "remote/file_operations.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "remote/shared_folder.h"
#include "sftp/messages.h"
#include "sftp/same_file.h"
#include "sftp/status.h"
#include "sftp/wire.h"

namespace remote {

namespace {

template <class T>
std::optional<Error> errorOf(const Result<T>& r) {
  return r ? std::nullopt : std::optional<Error>(r.error());
}

// Runs op with the session's client lent for it; a failure other than a status leaves the
// session unfit for reuse.
template <class Op>
auto withClient(SftpSession& session, Op op) {
  SessionHold hold = session.hold();
  auto result = op(hold.client());
  hold.note(errorOf(result));
  hold.end(true);
  return result;
}

bool isStatus(const Error& e, std::uint32_t code) { return e.Kind == ErrorKind::Status && e.Code == code; }

// What a reply that should be a STATUS alone says.
Result<void> statusOf(Result<sftp::Reply> reply) {
  if (!reply) return fail(reply.error());
  if (reply->Type != sftp::SSH_FXP_STATUS) return fail(sftp::unexpectedPacketError(reply->Type));
  sftp::Reader r(reply->Payload);
  const sftp::StatusReply status = sftp::parseStatus(r);
  if (!r.ok()) return fail(sftp::packetTooShortError());
  if (auto e = sftp::statusError(status.Code, status.Message)) return fail(std::move(*e));
  return {};
}

// The path one element up from text, as a client gave it; empty when there is none.
std::string parentText(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  const std::size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return {};
  return std::string(text.substr(0, slash == 0 ? 1 : slash));
}

// The entry now at target's path (LSTAT), for the reply; what resolveForWrite saw when it fails.
void lookAgain(SftpSession& session, WriteTarget& target) {
  auto attrs = withClient(session, [&](sftp::Client& c) { return c.lstat(target.path()); });
  if (attrs) target.Existing = entryOf(target.Name, *attrs);
}

}  // namespace

std::string_view plainNameProblem(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != name.npos) {
    return "the server gave a name that is no single path element";
  }
  return {};
}

std::string_view confinedNameProblem(std::string_view name) {
  if (auto problem = plainNameProblem(name); !problem.empty()) return problem;
  if (name.find('\\') != name.npos) return "its name holds a backslash, which a confined write never acts on";
  return {};
}

Result<void> makeFolderAt(SftpSession& session, const std::string& path) {
  return withClient(session, [&](sftp::Client& c) { return c.makeDirectory(path); });
}

Result<MadeFolder> makeFolders(SftpSession& session, std::string_view requested, bool parents) {
  // "a/b/" names the folder b, as mkdir takes it.
  std::string asked = session.confined() ? shared::clientPath(requested) : std::string(requested);
  while (asked.size() > 1 && asked.back() == '/') asked.pop_back();
  // Up from the folder asked for until one resolves: those passed on the way are missing.
  std::vector<std::string> missing;
  std::string at = asked;
  auto target = session.resolveForWrite(at);
  while (parents && !target && isStatus(target.error(), sftp::SSH_FX_NO_SUCH_FILE)) {
    std::string up = parentText(at);
    if (up.empty() || up == at || up == "/" || missing.size() >= kMaxFolderDepth) break;
    missing.push_back(std::move(at));
    at = std::move(up);
    target = session.resolveForWrite(at);
  }
  if (!target) return fail(target.error());
  const auto existsError = [](const WriteTarget& t) {
    return alreadyExists(kindOf(*t.Existing) == EntryKind::Folder ? "a folder is there already"
                                                                  : "something other than a folder is there");
  };
  if (missing.empty() && target->Existing) {
    if (!parents || kindOf(*target->Existing) != EntryKind::Folder) return fail(existsError(*target));
    return MadeFolder{.Target = std::move(*target), .Existed = true};
  }
  // From the highest folder missing down to the one asked for; a folder above that is there
  // already (made meanwhile, or a link to one) is gone through.
  while (true) {
    if (!target->Existing) {
      if (auto made = makeFolderAt(session, target->path()); !made) {
        lookAgain(session, *target);
        if (!parents || !target->Existing || kindOf(*target->Existing) != EntryKind::Folder) {
          return fail(made.error());
        }
      }
    }
    if (missing.empty()) break;
    target = session.resolveForWrite(missing.back());
    missing.pop_back();
    if (!target) return fail(target.error());
    if (missing.empty() && target->Existing) {
      if (kindOf(*target->Existing) != EntryKind::Folder) return fail(existsError(*target));
      return MadeFolder{.Target = std::move(*target), .Existed = true};
    }
  }
  lookAgain(session, *target);
  return MadeFolder{.Target = std::move(*target), .Existed = false};
}

Result<void> moveEntry(SftpSession& session, const WriteTarget& from, const WriteTarget& to, bool replace) {
  return withClient(session, [&](sftp::Client& c) -> Result<void> {
    if (!to.Existing) return c.rename(from.path(), to.path());
    if (!replace) return fail(alreadyExists("something is there already"));
    if (kindOf(*to.Existing) == EntryKind::Folder) return fail(alreadyExists("a folder is there, which a move never replaces"));
    if (c.offers(sftp::kPosixRename)) return c.posixRename(from.path(), to.path());
    if (auto removed = c.removeFile(to.path()); !removed && !isStatus(removed.error(), sftp::SSH_FX_NO_SUCH_FILE)) {
      return removed;
    }
    return c.rename(from.path(), to.path());
  });
}

std::optional<std::uint32_t> permissionsOf(const Entry& entry) {
  if (!entry.HasPermissions) return std::nullopt;
  return entry.Permissions & 07777;
}

FileCopy copyFile(SftpSession& session, const std::string& from, const std::string& to,
                  std::optional<std::uint32_t> permissions) {
  SessionHold hold = session.hold();
  sftp::Client& c = hold.client();
  FileCopy copy;
  const auto finish = [&](std::optional<Error> err) {
    copy.Err = std::move(err);
    hold.note(copy.Err);
    hold.end(true);
    return copy;
  };

  auto in = openForReading(c, from, session.confined());
  if (!in) return finish(in.error());
  sftp::Attributes mode;
  if (permissions) {
    mode.Flags = sftp::SSH_FILEXFER_ATTR_PERMISSIONS;
    mode.Permissions = *permissions & 0777;
  }
  auto out = c.openFile(to, sftp::SSH_FXF_WRITE | sftp::SSH_FXF_CREAT | sftp::SSH_FXF_EXCL, mode);
  if (!out) {
    (void)closeFile(c, *in);
    return finish(out.error());
  }

  std::optional<Error> err;
  if (c.offers(sftp::kCopyData)) {
    copy.ServerSide = true;
    if (auto copied = c.copyData(in->Handle, 0, 0, *out, 0); !copied) err = copied.error();
  } else {
    // Reads fill the buffer (pipelined, short replies completed) while the WRITEs of what was read
    // before are still out; the writes then drain it.
    const std::unique_ptr<std::byte[]> buffer = std::make_unique_for_overwrite<std::byte[]>(kCopyBufferBytes);
    std::uint64_t readAt = 0;
    std::size_t have = 0;
    std::size_t used = 0;
    bool ended = false;
    const sftp::Input input = [&](std::span<std::byte> into) -> Result<std::size_t> {
      if (used == have) {
        if (ended) return 0;
        have = 0;
        used = 0;
        const sftp::CopyResult read = c.copy(
            in->Handle, readAt, kCopyBufferBytes, sftp::copyWindow(kCopyBufferBytes), sftp::kLongLinkWindow,
            [&](std::span<const std::byte> data) -> Result<void> {
              if (data.size() > kCopyBufferBytes - have) return fail("the server sent more than was asked for");
              std::memcpy(buffer.get() + have, data.data(), data.size());
              have += data.size();
              return {};
            });
        if (read.Err) return fail(read.Err->wrap("reading the file"));
        readAt += have;
        ended = have < kCopyBufferBytes;  // the copy stopped at the end of the file
        if (have == 0) return 0;
      }
      const std::size_t n = std::min(into.size(), have - used);
      std::memcpy(into.data(), buffer.get() + used, n);
      used += n;
      return n;
    };
    const sftp::WriteResult written = c.writeFrom(*out, 0, input);
    copy.Bytes = written.Count;
    err = written.Err;
  }
  if (!err) {
    if (auto attrs = c.fstat(*out); attrs && attrs->has(sftp::SSH_FILEXFER_ATTR_SIZE)) copy.Bytes = attrs->Size;
  }
  // A copy answered as made is on the server's disk, as an upload is.
  if (!err && c.offers(sftp::kFsync)) {
    if (auto synced = c.fsync(*out); !synced) err = synced.error();
  }
  const Result<void> closedOut = c.closeHandle(*out);
  if (!err && !closedOut) err = closedOut.error();
  (void)closeFile(c, *in);
  if (err) {
    copy.Bytes = 0;
    if (c.idle()) (void)c.removeFile(to);  // ours: made with EXCL
  }
  return finish(std::move(err));
}

Result<void> removeEntry(SftpSession& session, const std::string& path, bool folder) {
  return withClient(session, [&](sftp::Client& c) { return folder ? c.removeDirectory(path) : c.removeFile(path); });
}

EntryKind kindAt(SftpSession& session, const WriteTarget& target) {
  const EntryKind kind = kindOf(*target.Existing);
  if (kind != EntryKind::Folder) return kind;
  SessionHold hold = session.hold();
  const std::string paths[] = {target.path()};
  std::vector<Result<std::string>> targets = hold.client().readLinks(paths);
  const bool link = !targets.empty() && targets.front().has_value();
  if (!targets.empty()) hold.note(errorOf(targets.front()));
  hold.end(true);
  return link ? EntryKind::Link : kind;
}

Removed removeEntries(SftpSession& session, std::span<const Removal> entries) {
  SessionHold hold = session.hold();
  sftp::BatchRequester& client = hold.client();
  Removed removed;
  std::vector<std::uint32_t> ids;
  std::vector<std::byte> packets;
  for (std::size_t first = 0; first < entries.size() && !removed.Err; first += kRemovalBatch) {
    const std::size_t end = std::min(entries.size(), first + kRemovalBatch);
    ids.clear();
    packets.clear();
    for (std::size_t k = first; k < end; ++k) {
      ids.push_back(client.nextId());
      const std::vector<std::byte> packet = sftp::encodeIdString(
          entries[k].Folder ? sftp::SSH_FXP_RMDIR : sftp::SSH_FXP_REMOVE, ids.back(), entries[k].Path);
      packets.insert(packets.end(), packet.begin(), packet.end());
    }
    if (auto sent = client.send(ids, packets); !sent) {
      removed.Err = sent.error();
      removed.FailedAt = first;
      break;
    }
    // Every answer of the batch is taken, so that none is left outstanding.
    for (std::size_t k = first; k < end; ++k) {
      auto done = statusOf(client.await(ids[k - first]));
      if (done || isStatus(done.error(), sftp::SSH_FX_NO_SUCH_FILE)) {
        ++removed.Count;
      } else if (!removed.Err) {
        removed.Err = done.error();
        removed.FailedAt = k;
      }
    }
  }
  hold.note(removed.Err);
  hold.end(true);
  return removed;
}

Result<void> checkFolder(SftpSession& session, const std::string& path) {
  if (!session.confined()) return {};
  auto real = withClient(session, [&](sftp::Client& c) { return c.realPath(path); });
  if (!real) return fail(real.error());
  if (*real != path) return fail(sftp::changedError(true, "it resolves elsewhere now"));
  return {};
}

}  // namespace remote
