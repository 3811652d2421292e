#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

// A compact JSON encoder with fixed rules: members in unsigned-byte order of their names,
// HTML-safe escaping, and each byte of invalid UTF-8 written as \ufffd.
namespace json {

// Already-encoded JSON, e.g. an array of records, or "null".
struct Raw {
  std::string Text;
};

// One member value. A wrapper rather than a bare variant so that a string literal stays a
// string instead of decaying to bool, and any integer type lands in the int64 alternative.
struct Value {
  std::variant<bool, std::int64_t, std::string, Raw> Data;

  template <std::same_as<bool> B>
  Value(B b) : Data(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) : Data(static_cast<std::int64_t>(i)) {}
  Value(const char* s) : Data(std::string(s)) {}
  Value(std::string s) : Data(std::move(s)) {}
  Value(std::string_view s) : Data(std::string(s)) {}
  Value(Raw r) : Data(std::move(r)) {}
};

// std::string compares with char_traits<char>::compare, which orders bytes as unsigned values.
using Object = std::map<std::string, Value>;

// Appends text as a quoted, escaped JSON string.
void appendString(std::string& out, std::string_view text);
void appendInt(std::string& out, std::int64_t v);
// Appends one member value as encode writes it.
void appendValue(std::string& out, const Value& value);
// The compact document, without a trailing line feed.
std::string encode(const Object& obj);

}  // namespace json
