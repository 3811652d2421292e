#include "sftp/client.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/quote.h"
#include "sftp/status.h"
#include "sftp/wire.h"

namespace sftp {
namespace {

std::uint32_t idOf(std::span<const std::byte> packet) {
  Reader r(packet.subspan(1));
  return r.readU32("id");
}

// A length that starts with a printable character or a line end is hundreds of MB: no SFTP
// packet, but text, most likely from the login shell.
bool looksLikeText(std::span<const std::byte> start) {
  if (start.empty()) return false;
  const auto c = std::to_integer<unsigned char>(start.front());
  return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\r' || c == '\n';
}

// How much of the unexpected text a message quotes.
constexpr std::size_t kQuotedTextBytes = 64;

std::string loginShellHint(std::span<const std::byte> start) {
  std::string_view text(reinterpret_cast<const char*>(start.data()), std::min(start.size(), kQuotedTextBytes));
  if (const std::size_t lf = text.find('\n'); lf != std::string_view::npos) text = text.substr(0, lf + 1);
  return "the server's login shell printed text before the SFTP server started (" + quoted(text) +
         "); make it print nothing for non-interactive sessions";
}

}  // namespace

Result<std::unique_ptr<Client>> Client::start(Transport& transport) {
  std::unique_ptr<Client> c(new Client(transport));
  if (auto w = transport.write(encodeInit(kProtocolVersion)); !w) {
    return fail(w.error().wrap("error sending init packet to server"));
  }
  auto versionError = [](Error e) { return fail(e.wrap("error receiving version packet from server")); };
  auto packet = c->packets_.next();
  if (!packet && packet.error().Text == "packet too long" && looksLikeText(c->packets_.unread())) {
    return versionError(Error("packet too long: " + loginShellHint(c->packets_.unread())));
  }
  if (!packet) return versionError(packet.error());
  auto type = std::to_integer<std::uint8_t>((*packet)[0]);
  if (type != SSH_FXP_VERSION) {
    return versionError(
        Error("sftp: unexpected packet: want SSH_FXP_VERSION, got " + std::string(packetTypeName(type))));
  }
  Reader r(packet->subspan(1));
  VersionMessage version = parseVersion(r);
  if (!r.ok()) return versionError(packetTooShortError());
  if (version.Version != kProtocolVersion) {
    return versionError(
        Error("sftp: unexpected server version: want 3, got " + std::to_string(version.Version)));
  }
  c->extensions_ = std::move(version.Extensions);
  return c;
}

void Client::close() {
  if (closed_) return;
  closed_ = true;
  receiveEnded_ = true;
  transport_.sendEof();
  std::array<std::byte, 16384> sink;
  for (;;) {
    auto got = transport_.read(sink);
    if (!got || *got == 0) break;
  }
}

Result<void> Client::send(std::uint32_t id, std::span<const std::byte> packet) {
  return send(std::span(&id, 1), packet);
}

Result<void> Client::send(std::span<const std::uint32_t> ids, std::span<const std::byte> packets) {
  if (receiveEnded_ || sendBroken_) return fail(connectionLostError());
  if (auto w = transport_.write(packets); !w) {
    // A write that failed part-way leaves the stream out of step; nothing more may follow it.
    sendBroken_ = true;
    return fail(w.error().wrap("failed to send packet"));
  }
  for (const std::uint32_t id : ids) pending_.emplace(id, Pending{});
  return {};
}

Result<std::span<const std::byte>> Client::receive() {
  if (receiveEnded_) return fail(connectionLostError());
  auto packet = packets_.next();
  // Too short for type and id, or an id we are not waiting for: the server is out of step, and
  // no later reply can be trusted to belong where its id says.
  if (!packet || packet->size() < 5) {
    receiveEnded_ = true;
    return fail(connectionLostError());
  }
  auto it = pending_.find(idOf(*packet));
  if (it == pending_.end() || it->second.Early) {
    receiveEnded_ = true;
    return fail(connectionLostError());
  }
  return *packet;
}

Result<Reply> Client::await(std::uint32_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return fail(connectionLostError());
  if (it->second.Early) {
    Reply reply;
    reply.Owned = std::move(*it->second.Early);
    pending_.erase(it);
    reply.Type = std::to_integer<std::uint8_t>(reply.Owned[0]);
    reply.Payload = std::span<const std::byte>(reply.Owned).subspan(1);
    return reply;
  }
  for (;;) {
    auto packet = receive();
    if (!packet) {
      pending_.erase(id);
      return fail(packet.error());
    }
    std::uint32_t got = idOf(*packet);
    if (auto dropped = pending_.find(got); dropped != pending_.end() && dropped->second.Unanswered) {
      pending_.erase(dropped);
      --unanswered_;
      continue;
    }
    if (got == id) {
      pending_.erase(id);
      Reply reply;
      reply.Type = std::to_integer<std::uint8_t>((*packet)[0]);
      reply.Payload = packet->subspan(1);
      return reply;
    }
    pending_[got].Early.emplace(packet->begin(), packet->end());
  }
}

Result<Reply> Client::roundTrip(std::uint32_t id, const std::vector<std::byte>& packet) {
  const auto start = std::chrono::steady_clock::now();
  if (auto s = send(id, packet); !s) return fail(s.error());
  auto reply = await(id);
  const auto took = std::chrono::steady_clock::now() - start;
  if (reply && (shortestRoundTrip_ == std::chrono::steady_clock::duration::zero() || took < shortestRoundTrip_)) {
    shortestRoundTrip_ = took;
  }
  return reply;
}

void Client::expectInFlight(std::size_t bytes) {
  // Reads may take twice what is in flight, so that the channel window the transport keeps from
  // them never holds the replies back; the replies themselves are bounded by the READs in flight.
  packets_.setReadSize(bytes == 0 ? PacketReader::kDefaultReadSize : 2 * bytes + kMaxReadLength);
}

Result<std::string> nameReply(Result<Reply> reply) {
  if (!reply) return fail(reply.error());
  if (reply->Type != SSH_FXP_NAME) return fail(reply->failure());
  Reader r(reply->Payload);
  NameReply name = parseName(r);
  if (!r.ok()) return fail(packetTooShortError());
  if (name.Names.size() != 1) {
    return fail("sftp: unexpected count: want 1, got " + std::to_string(name.Names.size()));
  }
  return std::move(name.Names[0].Filename);
}

Result<Attributes> attrsReply(Result<Reply> reply) {
  if (!reply) return fail(reply.error());
  if (reply->Type != SSH_FXP_ATTRS) return fail(reply->failure());
  Reader r(reply->Payload);
  AttrsReply attrs = parseAttrs(r);
  if (!r.ok()) return fail(packetTooShortError());
  return std::move(attrs.Attrs);
}

Result<std::string> Client::realPath(std::string_view path) {
  std::uint32_t id = nextId();
  return nameReply(roundTrip(id, encodeIdString(SSH_FXP_REALPATH, id, path)));
}

std::pair<Result<std::string>, Result<std::string>> Client::realPaths(std::string_view first,
                                                                      std::string_view second) {
  const std::uint32_t ids[] = {nextId(), nextId()};
  std::vector<std::byte> packets = encodeIdString(SSH_FXP_REALPATH, ids[0], first);
  const std::vector<std::byte> packet = encodeIdString(SSH_FXP_REALPATH, ids[1], second);
  packets.insert(packets.end(), packet.begin(), packet.end());
  if (auto sent = send(ids, packets); !sent) return {fail(sent.error()), fail(sent.error())};
  auto one = nameReply(await(ids[0]));
  return {std::move(one), nameReply(await(ids[1]))};
}

std::vector<Result<std::string>> Client::readLinks(std::span<const std::string> paths) {
  // A bound on what one write carries, and on the answers set aside at once.
  constexpr std::size_t kPerWrite = 64;
  std::vector<Result<std::string>> out;
  out.reserve(paths.size());
  std::vector<std::uint32_t> ids;
  std::vector<std::byte> packets;
  for (std::size_t first = 0; first < paths.size(); first += kPerWrite) {
    ids.clear();
    packets.clear();
    for (const std::string& path : paths.subspan(first, std::min(kPerWrite, paths.size() - first))) {
      ids.push_back(nextId());
      const std::vector<std::byte> packet = encodeIdString(SSH_FXP_READLINK, ids.back(), path);
      packets.insert(packets.end(), packet.begin(), packet.end());
    }
    if (auto sent = send(ids, packets); !sent) {
      for (std::size_t i = 0; i < ids.size(); ++i) out.push_back(fail(sent.error()));
      continue;
    }
    for (const std::uint32_t id : ids) out.push_back(nameReply(await(id)));
  }
  return out;
}

Result<std::string> handleReply(Result<Reply> reply) {
  if (!reply) return fail(reply.error());
  if (reply->Type != SSH_FXP_HANDLE) return fail(reply->failure());
  Reader r(reply->Payload);
  IdString handle = parseIdString(r);
  if (!r.ok()) return fail(packetTooShortError());
  return std::string(handle.Value);
}

Result<std::string> Client::openDir(std::string_view path) {
  std::uint32_t id = nextId();
  return handleReply(roundTrip(id, encodeIdString(SSH_FXP_OPENDIR, id, path)));
}

Result<std::string> Client::open(std::string_view path) {
  std::uint32_t id = nextId();
  return handleReply(
      roundTrip(id, encodeOpen({.Id = id, .Path = path, .PFlags = SSH_FXF_READ, .Attrs = {}})));
}

Result<std::string> Client::openBetweenRealPaths(std::string_view path) {
  std::vector<std::uint32_t> ids(1 + kRealPathsAroundOpen);
  for (std::uint32_t& id : ids) id = nextId();
  std::vector<std::byte> packets;
  const auto add = [&](const std::vector<std::byte>& packet) {
    packets.insert(packets.end(), packet.begin(), packet.end());
  };
  // ids[0]: the REALPATH before the OPEN, ids[1]: the OPEN, the rest: the REALPATHs behind it.
  add(encodeIdString(SSH_FXP_REALPATH, ids[0], path));
  add(encodeOpen({.Id = ids[1], .Path = path, .PFlags = SSH_FXF_READ, .Attrs = {}}));
  for (std::size_t i = 2; i < ids.size(); ++i) add(encodeIdString(SSH_FXP_REALPATH, ids[i], path));
  if (auto sent = send(ids, packets); !sent) return fail(sent.error());
  std::optional<Error> changed = checkResolvesToItself(nameReply(await(ids[0])), path, false);
  auto handle = handleReply(await(ids[1]));
  for (std::size_t i = 2; i < ids.size(); ++i) {
    auto real = nameReply(await(ids[i]));
    if (!changed) changed = checkResolvesToItself(real, path, false);
  }
  // A file that cannot be opened has nothing to check: the OPEN's own answer says why.
  if (!changed || !handle) return handle;
  closeHandleUnanswered(*handle);
  return fail(std::move(*changed));
}

ReadDirReply readDirReply(Result<Reply> reply) {
  ReadDirReply out;
  if (!reply) {
    out.Ended = true;
    out.Err = reply.error();
    return out;
  }
  if (reply->Type == SSH_FXP_NAME) {
    Reader r(reply->Payload);
    NameReply name = parseName(r);
    if (r.ok()) {
      out.Names = std::move(name.Names);
      return out;
    }
    out.Err = packetTooShortError();
  } else if (reply->Type == SSH_FXP_STATUS) {
    Reader r(reply->Payload);
    StatusReply status = parseStatus(r);
    if (r.ok()) {
      out.Ended = true;
      out.Err = statusError(status.Code, status.Message);
      return out;
    }
    out.Err = packetTooShortError();
  } else {
    out.Err = unexpectedPacketError(reply->Type);
  }
  out.Ended = true;
  out.Malformed = true;
  return out;
}

ReadDirReply Client::readDir(std::string_view handle) { return std::move(readDirs(handle, 1).front()); }

std::vector<ReadDirReply> Client::readDirs(std::string_view handle, std::size_t count) {
  std::vector<std::uint32_t> ids(std::max<std::size_t>(count, 1));
  std::vector<std::byte> packets;
  for (std::uint32_t& id : ids) {
    id = nextId();
    const std::vector<std::byte> packet = encodeIdString(SSH_FXP_READDIR, id, handle);
    packets.insert(packets.end(), packet.begin(), packet.end());
  }
  std::vector<ReadDirReply> replies;
  if (auto sent = send(ids, packets); !sent) {
    replies.push_back(readDirReply(fail(sent.error())));
    return replies;
  }
  replies.reserve(ids.size());
  for (const std::uint32_t id : ids) replies.push_back(readDirReply(await(id)));
  return replies;
}

Result<void> Client::closeHandle(std::string_view handle) {
  std::uint32_t id = nextId();
  return statusRoundTrip(id, encodeIdString(SSH_FXP_CLOSE, id, handle));
}

void Client::closeHandleUnanswered(std::string_view handle) {
  const std::uint32_t id = nextId();
  if (send(id, encodeIdString(SSH_FXP_CLOSE, id, handle))) {
    pending_[id].Unanswered = true;
    ++unanswered_;
  }
}

bool Client::settle() {
  while (unanswered_ > 0) {
    auto packet = receive();
    if (!packet) return false;
    auto it = pending_.find(idOf(*packet));
    if (!it->second.Unanswered) {
      receiveEnded_ = true;  // only unanswered requests are outstanding: the stream is out of step
      return false;
    }
    pending_.erase(it);
    --unanswered_;
  }
  return true;
}

bool Client::answered(std::uint32_t id) const {
  const auto it = pending_.find(id);
  return it != pending_.end() && it->second.Early.has_value();
}

void Client::forget(std::uint32_t id) {
  const auto it = pending_.find(id);
  if (it == pending_.end() || it->second.Unanswered) return;
  if (it->second.Early) {
    pending_.erase(it);
    return;
  }
  it->second.Unanswered = true;
  ++unanswered_;
}

Result<Attributes> Client::stat(std::string_view path) {
  std::uint32_t id = nextId();
  return attrsReply(roundTrip(id, encodeIdString(SSH_FXP_STAT, id, path)));
}

Result<Attributes> Client::lstat(std::string_view path) {
  std::uint32_t id = nextId();
  return attrsReply(roundTrip(id, encodeIdString(SSH_FXP_LSTAT, id, path)));
}

Result<Attributes> Client::fstat(std::string_view handle) {
  std::uint32_t id = nextId();
  return attrsReply(roundTrip(id, encodeIdString(SSH_FXP_FSTAT, id, handle)));
}

Result<std::uint32_t> Client::askFstat(std::string_view handle) {
  const std::uint32_t id = nextId();
  if (auto sent = send(id, encodeIdString(SSH_FXP_FSTAT, id, handle)); !sent) return fail(sent.error());
  return id;
}

CheckedOpen Client::lstatAndOpen(std::string_view path, bool folder) {
  std::vector<std::uint32_t> ids(folder ? 2 + kLstatsAfterOpenDir : 2);
  for (std::uint32_t& id : ids) id = nextId();
  std::vector<std::byte> packets = encodeIdString(SSH_FXP_LSTAT, ids[0], path);
  const auto add = [&](const std::vector<std::byte>& packet) {
    packets.insert(packets.end(), packet.begin(), packet.end());
  };
  add(folder ? encodeIdString(SSH_FXP_OPENDIR, ids[1], path)
             : encodeOpen({.Id = ids[1], .Path = path, .PFlags = SSH_FXF_READ, .Attrs = {}}));
  for (std::size_t i = 2; i < ids.size(); ++i) add(encodeIdString(SSH_FXP_LSTAT, ids[i], path));
  CheckedOpen out;
  if (auto sent = send(ids, packets); !sent) {
    out.AtPath = fail(sent.error());
    out.Handle = fail(sent.error());
    out.After.assign(ids.size() - 2, fail(sent.error()));
    return out;
  }
  out.AtPath = attrsReply(await(ids[0]));
  out.Handle = handleReply(await(ids[1]));
  for (std::size_t i = 2; i < ids.size(); ++i) out.After.push_back(attrsReply(await(ids[i])));
  return out;
}

ReadResult Client::read(std::string_view handle, std::uint64_t offset, std::span<std::byte> buffer) {
  // Up to one piece: one READ at a time, following short replies. More: pieces in flight
  // together, and the first that comes back short marks the end.
  const bool split = buffer.size() > kMaxReadLength;
  const std::size_t window = split ? std::min<std::size_t>(buffer.size() / kMaxReadLength + 1, 64) : 1;
  ReadResult result;
  auto into = [&](std::span<const std::byte> data) -> Result<void> {
    std::memcpy(buffer.data() + result.Count, data.data(), data.size());
    result.Count += data.size();
    return {};
  };
  CopyResult filled = ReadPipeline::run(
      *this,
      {.Handle = handle, .Offset = offset, .Length = buffer.size(), .Window = window, .ShortReplyEnds = split},
      into);
  result.Err = std::move(filled.Err);
  return result;
}

CopyResult Client::copy(std::string_view handle, std::uint64_t offset, std::uint64_t length, std::size_t window,
                        std::size_t longWindow, const Output& output, const NextRange* more) {
  const bool longLink = shortestRoundTrip_ >= kLongRoundTrip;
  // Over a long round trip the first round trip already carries half the most.
  const std::size_t start = longLink ? std::max(window, longWindow / 2) : window;
  CopyResult result = ReadPipeline::run(*this,
                                        {.Handle = handle,
                                         .Offset = offset,
                                         .Length = length,
                                         .Window = start,
                                         .MaxWindow = longLink ? longWindow : window,
                                         .ShortReplyEnds = false,
                                         .More = more},
                                        output);
  if (result.Err && result.Err->Kind == ErrorKind::Eof) result.Err.reset();
  return result;
}

Result<void> Client::statusRoundTrip(std::uint32_t id, const std::vector<std::byte>& packet) {
  auto reply = roundTrip(id, packet);
  if (!reply) return fail(reply.error());
  if (reply->Type != SSH_FXP_STATUS) return fail(unexpectedPacketError(reply->Type));
  Reader r(reply->Payload);
  StatusReply status = parseStatus(r);
  if (!r.ok()) return fail(packetTooShortError());
  if (auto e = statusError(status.Code, status.Message)) return fail(std::move(*e));
  return {};
}

Result<std::string> Client::openFile(std::string_view path, std::uint32_t pflags, const Attributes& attrs) {
  std::uint32_t id = nextId();
  return handleReply(roundTrip(id, encodeOpen({.Id = id, .Path = path, .PFlags = pflags, .Attrs = attrs})));
}

Result<void> Client::write(std::string_view handle, std::uint64_t offset, std::span<const std::byte> data) {
  std::size_t taken = 0;
  const Input input = [&](std::span<std::byte> into) -> Result<std::size_t> {
    const std::size_t n = std::min(into.size(), data.size() - taken);
    if (n > 0) std::memcpy(into.data(), data.data() + taken, n);
    taken += n;
    return n;
  };
  WriteResult written = writeFrom(handle, offset, input);
  if (written.Err) return fail(std::move(*written.Err));
  return {};
}

WriteResult Client::writeFrom(std::string_view handle, std::uint64_t offset, const Input& input) {
  WriteRange range{.Handle = handle, .Offset = offset};
  if (auto l = limits()) {
    std::uint64_t chunk = l->MaxWrite == 0 ? kMaxWriteLength : std::min<std::uint64_t>(l->MaxWrite, kMaxWriteLength);
    // The whole WRITE must fit the server's packet limit too.
    if (l->MaxPacket != 0) {
      const std::uint64_t room = l->MaxPacket > writeOverhead(handle) ? l->MaxPacket - writeOverhead(handle) : 0;
      chunk = std::min(chunk, room);
    }
    if (chunk > 0) range.Chunk = static_cast<std::size_t>(chunk);
  }
  if (shortestRoundTrip_ >= kLongRoundTrip) {
    range.MaxOutstanding = std::max(kWritesOutstanding, kLongLinkWriteBytesInFlight / range.Chunk);
  }
  return WritePipeline::run(*this, range, input);
}

Result<void> Client::makeDirectory(std::string_view path, const Attributes& attrs) {
  std::uint32_t id = nextId();
  return statusRoundTrip(id, encodePathAttrs(SSH_FXP_MKDIR, {.Id = id, .Path = path, .Attrs = attrs}));
}

Result<void> Client::removeDirectory(std::string_view path) {
  std::uint32_t id = nextId();
  return statusRoundTrip(id, encodeIdString(SSH_FXP_RMDIR, id, path));
}

Result<void> Client::removeFile(std::string_view path) {
  std::uint32_t id = nextId();
  return statusRoundTrip(id, encodeIdString(SSH_FXP_REMOVE, id, path));
}

Result<void> Client::rename(std::string_view from, std::string_view to) {
  std::uint32_t id = nextId();
  return statusRoundTrip(id, encodeRename({.Id = id, .From = from, .To = to}));
}

bool Client::offers(std::string_view extension) const {
  return std::ranges::any_of(extensions_, [&](const ExtensionPair& e) { return e.Name == extension; });
}

Result<void> Client::needs(std::string_view extension) const {
  if (offers(extension)) return {};
  Error e("sftp: the server does not offer " + std::string(extension), ErrorKind::Status);
  e.Code = SSH_FX_OP_UNSUPPORTED;
  return fail(std::move(e));
}

std::optional<ServerLimits> Client::limits() {
  if (limits_) return *limits_;
  limits_.emplace();
  if (!offers(kLimits)) return std::nullopt;
  const std::uint32_t id = nextId();
  auto reply = roundTrip(id, encodeLimits(id));
  if (!reply || reply->Type != SSH_FXP_EXTENDED_REPLY) return std::nullopt;
  Reader r(reply->Payload);
  const LimitsReply l = parseLimitsReply(r);
  if (!r.ok()) return std::nullopt;
  *limits_ = ServerLimits{.MaxPacket = l.MaxPacket, .MaxRead = l.MaxRead, .MaxWrite = l.MaxWrite, .MaxHandles = l.MaxHandles};
  return *limits_;
}

Result<void> Client::posixRename(std::string_view from, std::string_view to) {
  if (auto n = needs(kPosixRename); !n) return n;
  std::uint32_t id = nextId();
  return statusRoundTrip(id, encodePosixRename({.Id = id, .From = from, .To = to}));
}

Result<void> Client::fsync(std::string_view handle) {
  if (auto n = needs(kFsync); !n) return n;
  std::uint32_t id = nextId();
  return statusRoundTrip(id, encodeFsync(id, handle));
}

Result<void> Client::copyData(std::string_view readHandle, std::uint64_t readOffset, std::uint64_t length,
                              std::string_view writeHandle, std::uint64_t writeOffset) {
  if (auto n = needs(kCopyData); !n) return n;
  std::uint32_t id = nextId();
  return statusRoundTrip(id, encodeCopyData({.Id = id,
                                             .ReadHandle = readHandle,
                                             .ReadOffset = readOffset,
                                             .Length = length,
                                             .WriteHandle = writeHandle,
                                             .WriteOffset = writeOffset}));
}

}  // namespace sftp
