#include "sftp/client.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <utility>

#include "sftp/status.h"
#include "sftp/wire.h"

namespace sftp {
namespace {

std::uint32_t idOf(std::span<const std::byte> packet) {
  Reader r(packet.subspan(1));
  return r.readU32("id");
}

// The error of a STATUS that came where a result was expected. SSH_FX_OK carries no result, so
// it is no answer to such a request either: it counts as a reply of the wrong type.
Error statusFailure(std::span<const std::byte> payload) {
  Reader r(payload);
  StatusReply s = parseStatus(r);
  if (!r.ok()) return packetTooShortError();
  if (auto e = statusError(s.Code, s.Message)) return *e;
  return unexpectedPacketError(SSH_FXP_STATUS);
}

}  // namespace

Result<std::unique_ptr<Client>> Client::start(Transport& transport) {
  std::unique_ptr<Client> c(new Client(transport));
  if (auto w = transport.write(encodeInit(kProtocolVersion)); !w) {
    return fail(w.error().wrap("error sending init packet to server"));
  }
  auto versionError = [](Error e) { return fail(e.wrap("error receiving version packet from server")); };
  auto packet = c->packets_.next();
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

Result<Client::Reply> Client::await(std::uint32_t id) {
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

Result<Client::Reply> Client::roundTrip(std::uint32_t id, const std::vector<std::byte>& packet) {
  if (auto s = send(id, packet); !s) return fail(s.error());
  return await(id);
}

Result<std::string> Client::realPath(std::string_view path) {
  std::uint32_t id = nextId();
  auto reply = roundTrip(id, encodeIdString(SSH_FXP_REALPATH, id, path));
  if (!reply) return fail(reply.error());
  if (reply->Type == SSH_FXP_STATUS) return fail(statusFailure(reply->Payload));
  if (reply->Type != SSH_FXP_NAME) return fail(unexpectedPacketError(reply->Type));
  Reader r(reply->Payload);
  NameReply name = parseName(r);
  if (!r.ok()) return fail(packetTooShortError());
  if (name.Names.size() != 1) {
    return fail("sftp: unexpected count: want 1, got " + std::to_string(name.Names.size()));
  }
  return std::move(name.Names[0].Filename);
}

Result<std::string> Client::handleReply(Result<Reply> reply) {
  if (!reply) return fail(reply.error());
  if (reply->Type == SSH_FXP_STATUS) return fail(statusFailure(reply->Payload));
  if (reply->Type != SSH_FXP_HANDLE) return fail(unexpectedPacketError(reply->Type));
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

ReadDirReply Client::readDir(std::string_view handle) {
  std::uint32_t id = nextId();
  auto reply = roundTrip(id, encodeIdString(SSH_FXP_READDIR, id, handle));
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

Result<void> Client::closeHandle(std::string_view handle) {
  std::uint32_t id = nextId();
  auto reply = roundTrip(id, encodeIdString(SSH_FXP_CLOSE, id, handle));
  if (!reply) return fail(reply.error());
  if (reply->Type != SSH_FXP_STATUS) return fail(unexpectedPacketError(reply->Type));
  Reader r(reply->Payload);
  StatusReply status = parseStatus(r);
  if (!r.ok()) return fail(packetTooShortError());
  if (auto e = statusError(status.Code, status.Message)) return fail(std::move(*e));
  return {};
}

Result<Attributes> Client::stat(std::string_view path) {
  std::uint32_t id = nextId();
  auto reply = roundTrip(id, encodeIdString(SSH_FXP_STAT, id, path));
  if (!reply) return fail(reply.error());
  if (reply->Type == SSH_FXP_STATUS) return fail(statusFailure(reply->Payload));
  if (reply->Type != SSH_FXP_ATTRS) return fail(unexpectedPacketError(reply->Type));
  Reader r(reply->Payload);
  AttrsReply attrs = parseAttrs(r);
  if (!r.ok()) return fail(packetTooShortError());
  return std::move(attrs.Attrs);
}

ReadResult Client::read(std::string_view handle, std::uint64_t offset, std::span<std::byte> buffer) {
  if (buffer.size() > kMaxReadLength) return readSplit(handle, offset, buffer);
  return readSequential(handle, offset, buffer);
}

ReadResult Client::readSequential(std::string_view handle, std::uint64_t offset,
                                  std::span<std::byte> buffer) {
  ReadResult result;
  if (buffer.empty()) return result;
  // One READ outstanding at a time, each DATA copied to where it belongs in the buffer.
  CopyResult filled =
      pipeline(handle, offset, buffer.size(), 1, [&](std::span<const std::byte> data) -> Result<void> {
        std::memcpy(buffer.data() + result.Count, data.data(), data.size());
        result.Count += data.size();
        return {};
      });
  result.Err = std::move(filled.Err);
  return result;
}

ReadResult Client::readSplit(std::string_view handle, std::uint64_t offset, std::span<std::byte> buffer) {
  const std::size_t n = buffer.size();
  const std::size_t window = std::min<std::size_t>(n / kMaxReadLength + 1, 64);
  struct Piece {
    std::uint32_t Id;
    std::size_t Start;
    std::size_t Length;
  };
  std::deque<Piece> inFlight;
  std::size_t next = 0;
  bool issuing = true;
  // The lowest point where a piece failed or ended early, and why.
  std::size_t failAt = n;
  std::optional<Error> failure;
  auto failed = [&](std::size_t at, Error e) {
    // Pieces beyond a failure no longer matter; those before it are all out already.
    issuing = false;
    if (!failure || at < failAt) {
      failAt = at;
      failure = std::move(e);
    }
  };

  for (;;) {
    while (issuing && next < n && inFlight.size() < window) {
      std::size_t length = std::min<std::size_t>(kMaxReadLength, n - next);
      std::uint32_t id = nextId();
      auto sent = send(id, encodeRead({.Id = id,
                                       .Handle = handle,
                                       .Offset = offset + next,
                                       .Length = static_cast<std::uint32_t>(length)}));
      if (!sent) {
        failed(next, sent.error());
        break;
      }
      inFlight.push_back({id, next, length});
      next += length;
    }
    if (inFlight.empty()) break;
    Piece piece = inFlight.front();
    inFlight.pop_front();
    auto reply = await(piece.Id);
    if (!reply) {
      failed(piece.Start, reply.error());
      continue;
    }
    if (reply->Type == SSH_FXP_DATA) {
      Reader r(reply->Payload);
      DataReply data = parseData(r);
      if (!r.ok()) {
        failed(piece.Start, packetTooShortError());
        continue;
      }
      // A server that sends more than was asked for gets no room for the excess.
      std::size_t got = std::min(data.Data.size(), piece.Length);
      if (got > 0) std::memcpy(buffer.data() + piece.Start, data.Data.data(), got);
      if (got < piece.Length) failed(piece.Start + got, Error("EOF", ErrorKind::Eof));
    } else if (reply->Type == SSH_FXP_STATUS) {
      failed(piece.Start, statusFailure(reply->Payload));
    } else {
      failed(piece.Start, unexpectedPacketError(reply->Type));
    }
  }
  return {failAt, std::move(failure)};
}

CopyResult Client::copy(std::string_view handle, std::string_view path, std::uint64_t offset,
                        const Output& output) {
  auto attrs = stat(path);
  if (!attrs) return {0, attrs.error()};
  std::size_t window = 1;
  if (attrs->has(SSH_FILEXFER_ATTR_SIZE) && attrs->Size > kMaxReadLength && attrs->isRegular()) {
    std::uint64_t workers = std::min<std::uint64_t>(attrs->Size / kMaxReadLength + 1, 64);
    window = static_cast<std::size_t>(workers) + 1;
  }
  CopyResult result = pipeline(handle, offset, kToEnd, window, output);
  if (result.Err && result.Err->Kind == ErrorKind::Eof) result.Err.reset();
  return result;
}

CopyResult Client::copyRange(std::string_view handle, std::uint64_t offset, std::uint64_t length,
                             const Output& output) {
  std::size_t window = 1;
  if (length > kMaxReadLength) {
    window = static_cast<std::size_t>(std::min<std::uint64_t>(length / kMaxReadLength + 1, 64)) + 1;
  }
  CopyResult result = pipeline(handle, offset, length, window, output);
  if (result.Err && result.Err->Kind == ErrorKind::Eof) result.Err.reset();
  return result;
}

// The range is cut into pieces of up to 32768 bytes at fixed offsets, requested in order while
// fewer than window are outstanding, and their data is handed to output strictly in offset
// order. A short reply is written as it is, and a READ for the rest of its piece goes out at
// once and is answered before any later piece is written: the output never skips or repeats a
// byte, whatever size of reply the server chooses. The first STATUS, failure or refused output
// ends it; replies still outstanding are then received and dropped. The end of the file is
// reported as an "EOF" error for read to pass on and copy to clear.
CopyResult Client::pipeline(std::string_view handle, std::uint64_t offset, std::uint64_t length,
                            std::size_t window, const Output& output) {
  struct Piece {
    std::uint32_t Id = 0;
    std::uint64_t Offset = 0;
    std::uint32_t Length = 0;
    std::optional<Error> SendError;  // set when the READ could not be sent
  };
  std::deque<Piece> inFlight;
  std::uint64_t next = offset;
  const std::uint64_t stop = length > kToEnd - offset ? kToEnd : offset + length;
  bool ended = false;
  bool issuing = true;
  CopyResult result;

  // The rest of a piece that came back short, asked for ahead of every later piece.
  auto issue = [&](std::uint64_t at, std::uint32_t size) {
    Piece piece{.Id = nextId(), .Offset = at, .Length = size, .SendError = std::nullopt};
    if (auto sent =
            send(piece.Id, encodeRead({.Id = piece.Id, .Handle = handle, .Offset = at, .Length = size}));
        !sent) {
      // Its turn comes after the pieces before it have been written.
      piece.SendError = sent.error();
      issuing = false;
    }
    inFlight.push_front(std::move(piece));
  };
  // New READs go out several to one channel write, which costs one SSH packet and one system
  // call instead of one each; the window is refilled once it has room for a batch.
  const std::size_t batch = std::max<std::size_t>(1, window / 8);
  std::vector<std::byte> packets;
  std::vector<std::uint32_t> ids;
  auto refill = [&] {
    packets.clear();
    ids.clear();
    const std::size_t first = inFlight.size();
    while (!ended && issuing && next < stop && inFlight.size() < window) {
      auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxReadLength, stop - next));
      const std::uint32_t id = nextId();
      const auto packet = encodeRead({.Id = id, .Handle = handle, .Offset = next, .Length = size});
      packets.insert(packets.end(), packet.begin(), packet.end());
      ids.push_back(id);
      inFlight.push_back(Piece{.Id = id, .Offset = next, .Length = size, .SendError = std::nullopt});
      next += size;
    }
    if (ids.empty()) return;
    if (auto sent = send(ids, packets); !sent) {
      for (std::size_t i = first; i < inFlight.size(); ++i) inFlight[i].SendError = sent.error();
      issuing = false;
    }
  };
  auto end = [&](std::optional<Error> e) {
    ended = true;
    result.Err = std::move(e);
  };

  for (;;) {
    if (inFlight.empty() || inFlight.size() + batch <= window) refill();
    if (inFlight.empty()) break;
    Piece piece = std::move(inFlight.front());
    inFlight.pop_front();
    if (piece.SendError) {
      if (!ended) end(std::move(piece.SendError));
      continue;
    }
    auto reply = await(piece.Id);
    if (ended) continue;
    if (!reply) {
      end(reply.error());
      continue;
    }
    if (reply->Type == SSH_FXP_STATUS) {
      end(statusFailure(reply->Payload));
      continue;
    }
    if (reply->Type != SSH_FXP_DATA) {
      end(unexpectedPacketError(reply->Type));
      continue;
    }
    Reader r(reply->Payload);
    DataReply data = parseData(r);
    if (!r.ok()) {
      end(packetTooShortError());
      continue;
    }
    // Bytes beyond what was asked for would overlap the next piece; they are not used.
    auto bytes = data.Data.first(std::min<std::size_t>(data.Data.size(), piece.Length));
    if (!bytes.empty()) {
      if (auto w = output(bytes); !w) {
        end(w.error());
        continue;
      }
      result.Count += bytes.size();
    }
    // Sent even after an earlier send failed: then it fails too, and its failure, not a gap,
    // comes next in the output.
    if (bytes.size() < piece.Length) {
      issue(piece.Offset + bytes.size(), static_cast<std::uint32_t>(piece.Length - bytes.size()));
    }
  }
  return result;
}

}  // namespace sftp
