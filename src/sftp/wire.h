#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace sftp {

// Reads SFTP wire types (big-endian integers, uint32-length-prefixed strings) from a byte span.
// Failure is sticky: the first read that runs past the end records its field name, and every
// later read returns zero or empty, so a chain of reads needs one ok() check at the end.
// Nothing is allocated here; a string's length is checked against what remains before use.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> data) : data_(data) {}

  std::uint8_t readU8(const char* field);
  std::uint32_t readU32(const char* field);
  std::uint64_t readU64(const char* field);
  // A string's content as a view into the input; valid as long as the input is.
  std::string_view readString(const char* field);
  // The same, as bytes (file data).
  std::span<const std::byte> readBytes(const char* field);
  // Everything not yet read (empty after a failure); the reader is then at the end.
  std::span<const std::byte> readRest();

  [[nodiscard]] bool ok() const { return failedField_ == nullptr; }
  // The field whose read failed first, or nullptr.
  [[nodiscard]] const char* failedField() const { return failedField_; }
  [[nodiscard]] std::size_t remaining() const { return data_.size() - pos_; }

  // Marks the reader failed at a field whose value was read but makes no sense (a count larger
  // than the rest of the packet could hold).
  void fail(const char* field);

 private:
  bool need(std::size_t n, const char* field);

  std::span<const std::byte> data_;
  std::size_t pos_ = 0;
  const char* failedField_ = nullptr;
};

// Appends SFTP wire types to a growing byte vector. A packet is framed by beginPacket, which
// leaves room for the length, and finishPacket, which fills it in.
class Writer {
 public:
  void writeU8(std::uint8_t v);
  void writeU32(std::uint32_t v);
  void writeU64(std::uint64_t v);
  void writeString(std::string_view s);
  void writeBytes(std::span<const std::byte> s);

  void beginPacket(std::uint8_t type);
  // Returns the finished packet, length field included, and leaves the writer empty.
  std::vector<std::byte> finishPacket();

  [[nodiscard]] const std::vector<std::byte>& bytes() const { return out_; }

 private:
  std::vector<std::byte> out_;
};

}  // namespace sftp
