#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Response headers in the order they were first set. Names match without regard to case.
class Headers {
 public:
  // Sets the one value of name, replacing any earlier value in its place.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  [[nodiscard]] const std::string* find(std::string_view name) const;
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& all() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept;

// value without the blanks and tabs at its ends (HTTP's optional white space).
std::string_view trimBlanks(std::string_view value) noexcept;

// A header value as it may go on the wire: every control byte (0x00 to 0x1F, 0x7F; carriage
// returns and line feeds among them) becomes a blank, then blanks at both ends are dropped, so
// no value can split the header block or make a client refuse it.
std::string sanitizeHeaderValue(std::string_view value);

}  // namespace http
