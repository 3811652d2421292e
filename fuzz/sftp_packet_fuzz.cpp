// The input is what an SFTP server sends: a stream of length-framed packets. It is cut into
// packets by PacketReader over a transport that hands it out in uneven pieces, and every
// packet's payload goes through every parser of the codec, as a hostile server could make any
// reply arrive where any other is expected.
//
// Checked: the packets are exactly the frames of the input and a broken stream fails with the
// text that names how far it got; parsers read nothing outside the payload (each payload is
// copied to a buffer of its own size, so ASan sees the first byte past it) and return views into
// it; whatever parses re-encodes into a packet of the right type and length that parses back to
// the same value with nothing left over; error texts built from a server's status message stay on
// one line and are valid UTF-8.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "sftp/attributes.h"
#include "sftp/messages.h"
#include "sftp/packet_reader.h"
#include "sftp/status.h"
#include "sftp/transport.h"
#include "sftp/wire.h"

namespace {

using fuzz::require;
using Bytes = std::span<const std::byte>;

// Serves the input in pieces of varying size, then ends cleanly or breaks.
class PieceTransport final : public sftp::Transport {
 public:
  PieceTransport(Bytes data, bool breakAtEnd) : data_(data), breakAtEnd_(breakAtEnd) {}

  Result<std::size_t> read(std::span<std::byte> buf) override {
    require(!buf.empty(), "reader asked for zero bytes");
    if (pos_ == data_.size()) {
      if (breakAtEnd_) return fail("channel broke", ErrorKind::ConnectionLost);
      return 0;
    }
    static constexpr std::size_t kPieces[] = {7, 1, 4096, 2, 70000, 3};
    const std::size_t n = std::min({kPieces[calls_++ % std::size(kPieces)], buf.size(), data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Result<void> write(Bytes) override { return {}; }
  void sendEof() override {}

 private:
  Bytes data_;
  bool breakAtEnd_;
  std::size_t pos_ = 0;
  std::size_t calls_ = 0;
};

std::uint32_t be32(const std::byte* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | std::to_integer<std::uint32_t>(p[i]);
  return v;
}

bool inside(std::string_view v, const std::vector<std::byte>& buf) {
  if (v.empty()) return true;
  const auto* b = reinterpret_cast<const char*>(buf.data());
  return v.data() >= b && v.data() + v.size() <= b + buf.size();
}
bool inside(Bytes v, const std::vector<std::byte>& buf) {
  return inside(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), buf);
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto d = utf8::decode(s, i);
    if (d.Length == 0) return false;
    i += d.Length;
  }
  return true;
}

bool same(const sftp::VersionMessage& a, const sftp::VersionMessage& b) {
  return a.Version == b.Version && a.Extensions == b.Extensions;
}
bool same(const sftp::IdString& a, const sftp::IdString& b) { return a.Id == b.Id && a.Value == b.Value; }
bool same(const sftp::OpenRequest& a, const sftp::OpenRequest& b) {
  return a.Id == b.Id && a.Path == b.Path && a.PFlags == b.PFlags && a.Attrs == b.Attrs;
}
bool same(const sftp::ReadRequest& a, const sftp::ReadRequest& b) {
  return a.Id == b.Id && a.Handle == b.Handle && a.Offset == b.Offset && a.Length == b.Length;
}
bool same(const sftp::StatusReply& a, const sftp::StatusReply& b) {
  return a.Id == b.Id && a.Code == b.Code && a.Message == b.Message && a.Language == b.Language;
}
bool same(const sftp::DataReply& a, const sftp::DataReply& b) {
  return a.Id == b.Id && std::ranges::equal(a.Data, b.Data);
}
bool same(const sftp::NameReply& a, const sftp::NameReply& b) { return a.Id == b.Id && a.Names == b.Names; }
bool same(const sftp::AttrsReply& a, const sftp::AttrsReply& b) { return a.Id == b.Id && a.Attrs == b.Attrs; }

// Parses payload with parse; when that succeeds, encodes the value, checks the frame, and parses
// the encoded payload back. Returns the first parse's value, whose views point into payload.
template <class Parse, class Encode>
auto roundTrip(const std::vector<std::byte>& payload, std::uint8_t type, Parse parse, Encode encode)
    -> std::optional<decltype(parse(std::declval<sftp::Reader&>()))> {
  sftp::Reader r(payload);
  auto first = parse(r);
  if (!r.ok()) {
    require(r.failedField() != nullptr, "a failed reader names its field");
    return std::nullopt;
  }
  require(r.remaining() <= payload.size(), "remaining within the payload");
  const std::vector<std::byte> packet = encode(first);
  require(packet.size() >= 5, "an encoded packet has length and type");
  require(be32(packet.data()) == packet.size() - 4, "length field counts what follows it");
  require(std::to_integer<std::uint8_t>(packet[4]) == type, "encoded packet type");
  const std::vector<std::byte> again(packet.begin() + 5, packet.end());
  sftp::Reader r2(again);
  const auto second = parse(r2);
  require(r2.ok(), "a re-encoded message parses");
  require(r2.remaining() == 0, "a re-encoded message is read to its end");
  require(same(first, second), "decode, encode, decode gives the same value");
  return first;
}

void parseEverything(std::uint8_t type, Bytes body) {
  // A buffer of exactly the payload's size: a read past its end is a heap overflow for ASan.
  const std::vector<std::byte> payload(body.begin(), body.end());
  require(!sftp::packetTypeName(type).empty(), "every type byte has a name");

  roundTrip(payload, sftp::SSH_FXP_VERSION, sftp::parseVersion, sftp::encodeVersion);

  const auto idString = roundTrip(payload, sftp::SSH_FXP_HANDLE, sftp::parseIdString, [](const sftp::IdString& m) {
    return sftp::encodeIdString(sftp::SSH_FXP_HANDLE, m.Id, m.Value);
  });
  if (idString) require(inside(idString->Value, payload), "string view inside the payload");

  if (const auto m = roundTrip(payload, sftp::SSH_FXP_OPEN, sftp::parseOpen, sftp::encodeOpen)) {
    require(inside(m->Path, payload), "filename view inside the payload");
  }
  if (const auto m = roundTrip(payload, sftp::SSH_FXP_READ, sftp::parseRead, sftp::encodeRead)) {
    require(inside(m->Handle, payload), "handle view inside the payload");
  }
  if (const auto m = roundTrip(payload, sftp::SSH_FXP_DATA, sftp::parseData, sftp::encodeData)) {
    require(inside(m->Data, payload), "data view inside the payload");
  }
  if (const auto m = roundTrip(payload, sftp::SSH_FXP_STATUS, sftp::parseStatus, sftp::encodeStatus)) {
    require(inside(m->Message, payload) && inside(m->Language, payload), "status views inside the payload");
    if (const auto e = sftp::statusError(m->Code, m->Message)) {
      require(m->Code != sftp::SSH_FX_OK, "only a non-OK status is an error");
      require(validUtf8(e->Text), "status error text is valid UTF-8");
      require(std::ranges::none_of(e->Text, [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
              "status error text has no control bytes");
    } else {
      require(m->Code == sftp::SSH_FX_OK, "a non-OK status is an error");
    }
  }
  roundTrip(payload, sftp::SSH_FXP_NAME, sftp::parseName, sftp::encodeName);
  roundTrip(payload, sftp::SSH_FXP_ATTRS, sftp::parseAttrs, sftp::encodeAttrs);
}

// Reads the whole stream; every packet must be the next frame of the input, and the error that
// ends the stream must say where it stopped.
void readStream(Bytes data, bool breakAtEnd, bool parse) {
  PieceTransport transport(data, breakAtEnd);
  sftp::PacketReader reader(transport);
  std::size_t off = 0;
  for (;;) {
    auto packet = reader.next();
    const std::size_t left = data.size() - off;
    const std::uint32_t length = left >= 4 ? be32(data.data() + off) : 0;
    if (packet) {
      require(left >= 4 && length >= 1 && length <= sftp::kMaxPacketLength, "a packet has a sane length");
      require(packet->size() == length && left - 4 >= length, "packet size is its length field");
      require(std::memcmp(packet->data(), data.data() + off + 4, length) == 0, "packet bytes are the frame's");
      if (parse) parseEverything(std::to_integer<std::uint8_t>((*packet)[0]), packet->subspan(1));
      off += 4 + length;
      continue;
    }
    const Error& e = packet.error();
    const std::string cause = breakAtEnd ? "channel broke" : "unexpected EOF";
    std::string want;
    if (left == 0 && !breakAtEnd) {
      want = "server unexpectedly closed connection: unexpected EOF";
    } else if (left < 4) {
      want = "error reading packet length: " + std::to_string(left) + " of 4: " + cause;
    } else if (length > sftp::kMaxPacketLength) {
      want = "packet too long";
    } else if (length == 0) {
      want = "packet too short";
    } else {
      const std::size_t got = left - 4;
      require(got < length, "the stream ended inside a packet");
      want = "error reading packet body: " + std::to_string(got) + " of " + std::to_string(length) + ": ";
      if (got > 0) {
        want += "(" + std::string(sftp::packetTypeName(std::to_integer<std::uint8_t>(data[off + 4]))) + ") ";
      }
      want += cause;
    }
    const bool badLength = want == "packet too long" || want == "packet too short";
    // A clean end is worded as a failure, never passed on as an SFTP end of data.
    const ErrorKind kind = breakAtEnd && !badLength ? ErrorKind::ConnectionLost : ErrorKind::Other;
    require(e.Kind == kind, "error kind of a stream that stopped");
    require(e.Text == want, "stream error text");
    return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(reinterpret_cast<const std::byte*>(data), size);
  readStream(input, false, true);
  readStream(input, true, false);
  return 0;
}
