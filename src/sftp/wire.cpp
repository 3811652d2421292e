#include "sftp/wire.h"

#include <utility>

namespace sftp {

bool Reader::need(std::size_t n, const char* field) {
  if (!ok()) return false;
  if (remaining() < n) {
    failedField_ = field;
    return false;
  }
  return true;
}

void Reader::fail(const char* field) {
  if (ok()) failedField_ = field;
}

std::uint8_t Reader::readU8(const char* field) {
  if (!need(1, field)) return 0;
  return std::to_integer<std::uint8_t>(data_[pos_++]);
}

std::uint32_t Reader::readU32(const char* field) {
  if (!need(4, field)) return 0;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | std::to_integer<std::uint32_t>(data_[pos_++]);
  return v;
}

std::uint64_t Reader::readU64(const char* field) {
  if (!need(8, field)) return 0;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | std::to_integer<std::uint64_t>(data_[pos_++]);
  return v;
}

std::span<const std::byte> Reader::readBytes(const char* field) {
  std::uint32_t n = readU32(field);
  // Compared as size_t so that a hostile 0xffffffff cannot wrap around.
  if (!need(static_cast<std::size_t>(n), field)) return {};
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

std::span<const std::byte> Reader::readRest() {
  if (!ok()) return {};
  auto s = data_.subspan(pos_);
  pos_ = data_.size();
  return s;
}

std::string_view Reader::readString(const char* field) {
  auto b = readBytes(field);
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void Writer::writeU8(std::uint8_t v) { out_.push_back(std::byte{v}); }

void Writer::writeU32(std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::byte>(v >> shift));
}

void Writer::writeU64(std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::byte>(v >> shift));
}

void Writer::writeBytes(std::span<const std::byte> s) {
  writeU32(static_cast<std::uint32_t>(s.size()));
  out_.insert(out_.end(), s.begin(), s.end());
}

void Writer::writeString(std::string_view s) {
  writeBytes({reinterpret_cast<const std::byte*>(s.data()), s.size()});
}

void Writer::beginPacket(std::uint8_t type) {
  out_.clear();
  writeU32(0);
  writeU8(type);
}

std::vector<std::byte> Writer::finishPacket() {
  auto length = static_cast<std::uint32_t>(out_.size() - 4);
  for (int i = 0; i < 4; ++i)
    out_[static_cast<std::size_t>(i)] = static_cast<std::byte>(length >> (24 - 8 * i));
  return std::exchange(out_, {});
}

}  // namespace sftp
