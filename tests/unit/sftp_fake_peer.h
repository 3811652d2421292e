#pragma once

// An in-memory SFTP server for client tests. Requests are answered only when the client reads
// and nothing is left to hand out, so a client that sends ahead really has requests outstanding.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sftp/messages.h"
#include "sftp/transport.h"
#include "sftp/wire.h"

namespace sftptest {

using Bytes = std::vector<std::byte>;

// Bytes from hex digits; blanks, line feeds and anything after '#' on a line are ignored.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int pending = -1;
  bool comment = false;
  for (char c : text) {
    if (c == '\n') comment = false;
    if (comment || c == '#') {
      comment = true;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<std::byte>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

inline Bytes bytesOf(std::string_view s) {
  return Bytes(reinterpret_cast<const std::byte*>(s.data()),
               reinterpret_cast<const std::byte*>(s.data()) + s.size());
}

// A deterministic file body of n bytes that does not repeat every 32768 bytes.
inline Bytes pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((i * 7 + i / 251) & 0xFF);
  return out;
}

struct Request {
  std::uint8_t Type = 0;
  std::uint32_t Id = 0;
  Bytes Payload;  // after the type byte, id included
};

struct FakeFile {
  Bytes Content;
  sftp::Attributes Attrs;
};

inline sftp::Attributes regularFileAttrs(std::uint64_t size) {
  sftp::Attributes a;
  a.Flags = sftp::SSH_FILEXFER_ATTR_SIZE | sftp::SSH_FILEXFER_ATTR_PERMISSIONS;
  a.Size = size;
  a.Permissions = 0100644;
  return a;
}

// A listing's entry with a size, permissions (type bits included) and both times.
inline sftp::NameEntry entry(std::string name, std::uint32_t permissions, std::uint32_t mtime, std::uint64_t size = 0) {
  sftp::Attributes a;
  a.Flags = sftp::SSH_FILEXFER_ATTR_SIZE | sftp::SSH_FILEXFER_ATTR_PERMISSIONS | sftp::SSH_FILEXFER_ATTR_ACMODTIME;
  a.Size = size;
  a.Permissions = permissions;
  a.Atime = mtime;
  a.Mtime = mtime;
  return {.Filename = std::move(name), .Longname = "", .Attrs = a};
}

class FakePeer : public sftp::Transport {
 public:
  // Served files by path (STAT, OPEN, READ) and directories as pages of names (OPENDIR, READDIR).
  std::map<std::string, FakeFile> files;
  std::map<std::string, std::vector<std::vector<sftp::NameEntry>>> dirs;
  // Symbolic links by path, to the path they lead to: REALPATH, STAT, OPEN and OPENDIR follow
  // them (on the way too), LSTAT reports the link itself.
  std::map<std::string, std::string> links;
  // FSTAT of a directory handle is answered (else with a failure, as OpenSSH does).
  bool fstatDirs = true;
  // A directory's attributes, where they are not 040755 alone.
  std::map<std::string, sftp::Attributes> dirAttrs;
  std::string workingDir = "/home/tester";
  // The most file data one DATA reply carries.
  std::size_t maxData = 32768;
  // Answers queued requests last first, to show that replies are matched by id.
  bool reverseReplies = false;
  // The most bytes one read hands out, to cut packets across reads.
  std::size_t readChunk = SIZE_MAX;
  // Sent in answer to INIT instead of VERSION 3.
  std::optional<Bytes> versionReply;
  // Called first for every request after INIT; returns true when it has answered.
  std::function<bool(FakePeer&, const Request&)> intercept;
  // Writes fail from the request with this index (0 = INIT) on.
  std::size_t failWritesFrom = SIZE_MAX;
  // Extension pairs of VERSION; the extensions named here are served, the others refused.
  std::vector<sftp::ExtensionPair> extensions;
  // What limits@openssh.com answers.
  sftp::LimitsReply limitsReply{.Id = 0, .MaxPacket = 262144, .MaxRead = 261120, .MaxWrite = 261120, .MaxHandles = 1000};
  // A WRITE that reaches past this many bytes of its file answers SSH_FX_FAILURE "disk full".
  std::uint64_t refuseWriteAfter = UINT64_MAX;

  // What the client did.
  std::vector<Request> requests;
  std::size_t readsOutstanding = 0;
  std::size_t maxReadsOutstanding = 0;
  std::vector<std::size_t> readsPerWrite;  // for each write that carried READs, how many
  bool eofReceived = false;
  std::size_t largestRead = 0;  // the most bytes one read asked for
  std::size_t roundTrips = 0;   // times the client waited with requests outstanding and none answered
  std::size_t writesOutstanding = 0;
  std::size_t maxWritesOutstanding = 0;
  std::size_t writeBytesOutstanding = 0;  // data of the WRITEs outstanding
  std::size_t maxWriteBytesOutstanding = 0;
  std::size_t fsyncs = 0;

  // Queues raw bytes for the client. When answering is set, the bytes answer that request.
  void send(const Bytes& bytes, const Request* answering = nullptr) {
    if (hungUp_) return;  // nothing follows the end of the stream
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    if (answering && answering->Type == sftp::SSH_FXP_READ) readEnds_.push_back(sent_ + out_.size());
    if (answering && answering->Type == sftp::SSH_FXP_WRITE) {
      writeEnds_.push_back({sent_ + out_.size(), writeLength(*answering)});
    }
  }
  // After what is queued, the stream ends cleanly (or breaks, when error is set); later replies
  // are not sent.
  void hangUp(std::string error = "") {
    hungUp_ = true;
    hangUpError_ = std::move(error);
  }

  void status(const Request& r, std::uint32_t code, std::string_view message = "") {
    send(sftp::encodeStatus({.Id = r.Id, .Code = code, .Message = message, .Language = "en"}), &r);
  }

  // The path with every link on the way followed.
  std::string resolve(std::string path) const {
    for (int hops = 0; hops < 40; ++hops) {
      bool followed = false;
      for (std::size_t end = path.size(); end != std::string::npos && end > 0; end = path.rfind('/', end - 1)) {
        if (auto it = links.find(path.substr(0, end)); it != links.end()) {
          path = it->second + path.substr(end);
          followed = true;
          break;
        }
      }
      if (!followed) return path;
    }
    return path;
  }

  // What STAT answers for a path with no link in it: none when nothing is there.
  std::optional<sftp::Attributes> attrsOf(const std::string& path) {
    if (files.contains(path)) return files[path].Attrs;
    if (!dirs.contains(path)) return std::nullopt;
    if (dirAttrs.contains(path)) return dirAttrs[path];
    sftp::Attributes a;
    a.Flags = sftp::SSH_FILEXFER_ATTR_PERMISSIONS;
    a.Permissions = 040755;
    return a;
  }

  Result<std::size_t> read(std::span<std::byte> buf) override {
    largestRead = std::max(largestRead, buf.size());
    if (out_.empty()) answerQueued();
    if (out_.empty()) {
      if (hungUp_ && !hangUpError_.empty()) return fail(hangUpError_);
      if (hungUp_ || eofReceived) return 0;
      ADD_FAILURE() << "the client waits for a reply that the fake peer will never send";
      return fail("fake peer: nothing to read");
    }
    std::size_t n = std::min({buf.size(), out_.size(), readChunk});
    std::copy_n(out_.begin(), n, buf.begin());
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
    sent_ += n;
    while (!readEnds_.empty() && readEnds_.front() <= sent_) {
      readEnds_.pop_front();
      --readsOutstanding;
    }
    while (!writeEnds_.empty() && writeEnds_.front().first <= sent_) {
      writeBytesOutstanding -= writeEnds_.front().second;
      writeEnds_.pop_front();
      --writesOutstanding;
    }
    return n;
  }

  Result<void> write(std::span<const std::byte> data) override {
    if (writes_++ >= failWritesFrom) return fail("channel closed");
    in_.insert(in_.end(), data.begin(), data.end());
    std::size_t reads = 0;
    for (;;) {
      if (in_.size() < 4) break;
      sftp::Reader r(in_);
      std::uint32_t length = r.readU32("length");
      if (in_.size() < 4 + length) break;
      Request req;
      req.Type = std::to_integer<std::uint8_t>(in_[4]);
      req.Payload.assign(in_.begin() + 5, in_.begin() + 4 + length);
      in_.erase(in_.begin(), in_.begin() + 4 + length);
      if (req.Type == sftp::SSH_FXP_INIT) {
        requests.push_back(req);
        send(versionReply ? *versionReply : sftp::encodeVersion({.Version = 3, .Extensions = extensions}));
        continue;
      }
      sftp::Reader idReader(req.Payload);
      req.Id = idReader.readU32("id");
      if (req.Type == sftp::SSH_FXP_READ) {
        maxReadsOutstanding = std::max(maxReadsOutstanding, ++readsOutstanding);
        ++reads;
      }
      if (req.Type == sftp::SSH_FXP_WRITE) {
        maxWritesOutstanding = std::max(maxWritesOutstanding, ++writesOutstanding);
        writeBytesOutstanding += writeLength(req);
        maxWriteBytesOutstanding = std::max(maxWriteBytesOutstanding, writeBytesOutstanding);
      }
      requests.push_back(req);
      queued_.push_back(std::move(req));
    }
    if (reads > 0) readsPerWrite.push_back(reads);
    return {};
  }

  void sendEof() override { eofReceived = true; }

  // The file data of a WRITE request.
  static std::size_t writeLength(const Request& r) {
    sftp::Reader in(r.Payload);
    return sftp::parseWrite(in).Data.size();
  }

  // Anything at path: a file, a folder or a link.
  bool exists(const std::string& path) const {
    return files.contains(path) || dirs.contains(path) || links.contains(path);
  }

  std::size_t count(std::uint8_t type) const {
    return static_cast<std::size_t>(
        std::count_if(requests.begin(), requests.end(), [&](const Request& r) { return r.Type == type; }));
  }

 private:
  void answerQueued() {
    if (!queued_.empty()) ++roundTrips;
    std::vector<Request> batch(queued_.begin(), queued_.end());
    queued_.clear();
    if (reverseReplies) std::reverse(batch.begin(), batch.end());
    for (const auto& r : batch) answer(r);
  }

  void answer(const Request& r) {
    if (intercept && intercept(*this, r)) return;
    sftp::Reader in(r.Payload);
    switch (r.Type) {
      case sftp::SSH_FXP_REALPATH: {
        sftp::IdString m = sftp::parseIdString(in);
        std::string path = m.Value == "." ? workingDir : resolve(std::string(m.Value));
        send(sftp::encodeName({.Id = r.Id, .Names = {{.Filename = path, .Longname = path, .Attrs = {}}}}),
             &r);
        return;
      }
      case sftp::SSH_FXP_STAT:
      case sftp::SSH_FXP_LSTAT: {
        std::string path(sftp::parseIdString(in).Value);
        std::optional<sftp::Attributes> a;
        if (r.Type == sftp::SSH_FXP_LSTAT && links.contains(path)) {
          a = sftp::Attributes{};
          a->Flags = sftp::SSH_FILEXFER_ATTR_PERMISSIONS;
          a->Permissions = 0120777;
        } else {
          a = attrsOf(resolve(path));
        }
        if (a) {
          send(sftp::encodeAttrs({.Id = r.Id, .Attrs = *a}), &r);
        } else {
          status(r, sftp::SSH_FX_NO_SUCH_FILE, "No such file");
        }
        return;
      }
      case sftp::SSH_FXP_FSTAT: {
        std::string handle(sftp::parseIdString(in).Value);
        std::optional<sftp::Attributes> a = attrsOf(handle.substr(1));
        if (a && (handle[0] == 'f' || fstatDirs)) {
          send(sftp::encodeAttrs({.Id = r.Id, .Attrs = *a}), &r);
        } else {
          status(r, sftp::SSH_FX_FAILURE, "Failure");
        }
        return;
      }
      case sftp::SSH_FXP_OPEN: {
        const sftp::OpenRequest open = sftp::parseOpen(in);
        std::string path = resolve(std::string(open.Path));
        if ((open.PFlags & sftp::SSH_FXF_CREAT) && (open.PFlags & sftp::SSH_FXF_EXCL) && exists(path)) {
          status(r, sftp::SSH_FX_FAILURE, "Failure");
          return;
        }
        if ((open.PFlags & sftp::SSH_FXF_CREAT) && !files.contains(path)) {
          files[path] = FakeFile{.Content = {}, .Attrs = regularFileAttrs(0)};
        }
        if ((open.PFlags & sftp::SSH_FXF_TRUNC) && files.contains(path)) {
          files[path].Content.clear();
          files[path].Attrs.Size = 0;
        }
        if (files.contains(path)) {
          send(sftp::encodeIdString(sftp::SSH_FXP_HANDLE, r.Id, "f" + path), &r);
        } else {
          status(r, sftp::SSH_FX_NO_SUCH_FILE, "No such file");
        }
        return;
      }
      case sftp::SSH_FXP_OPENDIR: {
        std::string path = resolve(std::string(sftp::parseIdString(in).Value));
        if (dirs.contains(path)) {
          pageOf_["d" + path] = 0;
          send(sftp::encodeIdString(sftp::SSH_FXP_HANDLE, r.Id, "d" + path), &r);
        } else {
          status(r, sftp::SSH_FX_NO_SUCH_FILE, "No such file");
        }
        return;
      }
      case sftp::SSH_FXP_READDIR: {
        std::string handle(sftp::parseIdString(in).Value);
        auto& pages = dirs[handle.substr(1)];
        std::size_t& page = pageOf_[handle];
        if (page < pages.size()) {
          send(sftp::encodeName({.Id = r.Id, .Names = pages[page++]}), &r);
        } else {
          status(r, sftp::SSH_FX_EOF, "End of file");
        }
        return;
      }
      case sftp::SSH_FXP_READ: {
        sftp::ReadRequest m = sftp::parseRead(in);
        const Bytes& content = files[std::string(m.Handle.substr(1))].Content;
        if (m.Offset >= content.size()) {
          status(r, sftp::SSH_FX_EOF, "End of file");
          return;
        }
        std::size_t n = std::min<std::size_t>({m.Length, maxData, content.size() - m.Offset});
        auto data = std::span(content).subspan(m.Offset, n);
        send(sftp::encodeData({.Id = r.Id, .Data = data}), &r);
        return;
      }
      case sftp::SSH_FXP_CLOSE: status(r, sftp::SSH_FX_OK, "Success"); return;
      case sftp::SSH_FXP_WRITE: {
        sftp::WriteRequest m = sftp::parseWrite(in);
        FakeFile& file = files[std::string(m.Handle.substr(1))];
        if (m.Offset + m.Data.size() > refuseWriteAfter) {
          status(r, sftp::SSH_FX_FAILURE, "disk full");
          return;
        }
        if (file.Content.size() < m.Offset + m.Data.size()) file.Content.resize(m.Offset + m.Data.size());
        std::copy(m.Data.begin(), m.Data.end(), file.Content.begin() + static_cast<std::ptrdiff_t>(m.Offset));
        file.Attrs.Size = file.Content.size();
        status(r, sftp::SSH_FX_OK, "Success");
        return;
      }
      case sftp::SSH_FXP_MKDIR: {
        const sftp::PathAttrsRequest m = sftp::parsePathAttrs(in);
        const std::string path(m.Path);
        if (exists(path)) {
          status(r, sftp::SSH_FX_FAILURE, "Failure");
          return;
        }
        dirs[path];
        if (m.Attrs.has(sftp::SSH_FILEXFER_ATTR_PERMISSIONS)) {
          sftp::Attributes a;
          a.Flags = sftp::SSH_FILEXFER_ATTR_PERMISSIONS;
          a.Permissions = 040000 | (m.Attrs.Permissions & 07777);
          dirAttrs[path] = a;
        }
        status(r, sftp::SSH_FX_OK, "Success");
        return;
      }
      case sftp::SSH_FXP_RMDIR: {
        const std::string path(sftp::parseIdString(in).Value);
        if (!dirs.contains(path)) {
          status(r, sftp::SSH_FX_NO_SUCH_FILE, "No such file");
          return;
        }
        const std::string below = path + "/";
        const auto inside = [&](const auto& entry) { return entry.first.starts_with(below); };
        if (std::ranges::any_of(files, inside) || std::ranges::any_of(dirs, inside) ||
            std::ranges::any_of(links, inside)) {
          status(r, sftp::SSH_FX_FAILURE, "Failure");
          return;
        }
        dirs.erase(path);
        dirAttrs.erase(path);
        status(r, sftp::SSH_FX_OK, "Success");
        return;
      }
      case sftp::SSH_FXP_REMOVE: {
        const std::string path(sftp::parseIdString(in).Value);
        if (files.erase(path) + links.erase(path) == 0) {
          status(r, dirs.contains(path) ? sftp::SSH_FX_FAILURE : sftp::SSH_FX_NO_SUCH_FILE, "No");
          return;
        }
        status(r, sftp::SSH_FX_OK, "Success");
        return;
      }
      case sftp::SSH_FXP_RENAME: {
        const sftp::RenameRequest m = sftp::parseRename(in);
        // As OpenSSH's server does: never over an existing name.
        moveFile(r, std::string(m.From), std::string(m.To), false);
        return;
      }
      case sftp::SSH_FXP_EXTENDED: answerExtended(r); return;
      default: status(r, sftp::SSH_FX_OP_UNSUPPORTED, "Unsupported"); return;
    }
  }

  bool offered(std::string_view name) const {
    return std::ranges::any_of(extensions, [&](const sftp::ExtensionPair& e) { return e.Name == name; });
  }

  // A file moved to a new name; replace: over whatever file is there (rename(2)).
  void moveFile(const Request& r, const std::string& from, const std::string& to, bool replace) {
    if (!files.contains(from)) {
      status(r, sftp::SSH_FX_NO_SUCH_FILE, "No such file");
      return;
    }
    if (exists(to) && !(replace && files.contains(to))) {
      status(r, sftp::SSH_FX_FAILURE, "Failure");
      return;
    }
    FakeFile moved = std::move(files[from]);
    files.erase(from);
    files[to] = std::move(moved);
    status(r, sftp::SSH_FX_OK, "Success");
  }

  void answerExtended(const Request& r) {
    sftp::Reader in(r.Payload);
    const sftp::ExtendedRequest m = sftp::parseExtended(in);
    sftp::Reader data(m.Data);
    if (!offered(m.Name)) {
      status(r, sftp::SSH_FX_OP_UNSUPPORTED, "Unsupported");
    } else if (m.Name == sftp::kLimits) {
      sftp::LimitsReply reply = limitsReply;
      reply.Id = r.Id;
      send(sftp::encodeLimitsReply(reply), &r);
    } else if (m.Name == sftp::kFsync) {
      const std::string handle(data.readString("handle"));
      ++fsyncs;
      status(r, files.contains(handle.substr(1)) ? sftp::SSH_FX_OK : sftp::SSH_FX_FAILURE, "");
    } else if (m.Name == sftp::kPosixRename) {
      const std::string from(data.readString("oldpath"));
      moveFile(r, from, std::string(data.readString("newpath")), true);
    } else if (m.Name == sftp::kCopyData) {
      const sftp::CopyDataRequest c = sftp::parseCopyData(data);
      const Bytes source = files[std::string(c.ReadHandle.substr(1))].Content;
      FakeFile& target = files[std::string(c.WriteHandle.substr(1))];
      const std::uint64_t from = std::min<std::uint64_t>(c.ReadOffset, source.size());
      const std::uint64_t n = std::min<std::uint64_t>(c.Length == 0 ? UINT64_MAX : c.Length, source.size() - from);
      if (target.Content.size() < c.WriteOffset + n) target.Content.resize(c.WriteOffset + n);
      std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(from), n,
                  target.Content.begin() + static_cast<std::ptrdiff_t>(c.WriteOffset));
      target.Attrs.Size = target.Content.size();
      status(r, sftp::SSH_FX_OK, "Success");
    } else {
      status(r, sftp::SSH_FX_OP_UNSUPPORTED, "Unsupported");
    }
  }

  Bytes in_;
  std::deque<std::byte> out_;
  std::size_t sent_ = 0;              // bytes handed to the client so far
  std::deque<std::size_t> readEnds_;  // stream positions where READ replies end
  std::deque<std::pair<std::size_t, std::size_t>> writeEnds_;  // where WRITE replies end, and their data
  std::deque<Request> queued_;
  std::map<std::string, std::size_t> pageOf_;
  std::size_t writes_ = 0;
  bool hungUp_ = false;
  std::string hangUpError_;
};

}  // namespace sftptest
