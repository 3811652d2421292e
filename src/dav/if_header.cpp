#include "dav/if_header.h"

#include <algorithm>
#include <map>
#include <optional>

namespace dav {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skipBlanks() {
    while (at_ < text_.size() && isBlank(text_[at_])) ++at_;
  }
  [[nodiscard]] bool done() const { return at_ >= text_.size(); }
  [[nodiscard]] char peek() const { return text_[at_]; }
  [[nodiscard]] std::size_t where() const { return at_; }
  void advance(std::size_t n = 1) { at_ += n; }
  [[nodiscard]] std::string_view rest() const { return text_.substr(at_); }

  // The text up to (not with) close; nullopt when close never comes.
  std::optional<std::string_view> upTo(char close) {
    const auto end = text_.find(close, at_);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view inside = text_.substr(at_, end - at_);
    at_ = end + 1;
    return inside;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

std::string failure(const Scanner& s, std::string_view what) {
  return "If header: " + std::string(what) + " at character " + std::to_string(s.where() + 1);
}

// "<" URI ">" with the '<' already seen.
std::expected<std::string, std::string> codedUrl(Scanner& s) {
  s.advance();
  const auto inside = s.upTo('>');
  if (!inside) return std::unexpected(failure(s, "a '<' without its '>'"));
  if (inside->empty()) return std::unexpected(failure(s, "an empty <>"));
  if (std::any_of(inside->begin(), inside->end(), [](char c) { return c == '<' || isBlank(c); }))
    return std::unexpected(failure(s, "a blank or '<' inside <>"));
  return std::string(*inside);
}

// "[" [W/] quoted-string "]" with the '[' already seen.
std::expected<std::string, std::string> entityTag(Scanner& s) {
  s.advance();
  std::string tag;
  if (s.rest().starts_with("W/")) {
    tag = "W/";
    s.advance(2);
  }
  if (s.done() || s.peek() != '"') return std::unexpected(failure(s, "an entity tag without its quotes"));
  s.advance();
  const auto opaque = s.upTo('"');
  if (!opaque) return std::unexpected(failure(s, "an entity tag without its closing quote"));
  if (s.done() || s.peek() != ']') return std::unexpected(failure(s, "an entity tag without its ']'"));
  s.advance();
  tag += '"';
  tag += *opaque;
  tag += '"';
  return tag;
}

// "(" 1*Condition ")" with the '(' already seen.
std::expected<IfList, std::string> list(Scanner& s) {
  s.advance();
  IfList out;
  for (;;) {
    s.skipBlanks();
    if (s.done()) return std::unexpected(failure(s, "a '(' without its ')'"));
    if (s.peek() == ')') {
      if (out.Conditions.empty()) return std::unexpected(failure(s, "an empty list"));
      s.advance();
      return out;
    }
    IfCondition condition;
    const std::string_view rest = s.rest();
    if (rest.size() >= 3 && (rest[0] == 'N' || rest[0] == 'n') && (rest[1] == 'O' || rest[1] == 'o') &&
        (rest[2] == 'T' || rest[2] == 't')) {
      condition.Not = true;
      s.advance(3);
      s.skipBlanks();
      if (s.done()) return std::unexpected(failure(s, "Not without its condition"));
    }
    if (s.peek() == '<') {
      auto token = codedUrl(s);
      if (!token) return std::unexpected(token.error());
      condition.Value = std::move(*token);
    } else if (s.peek() == '[') {
      auto tag = entityTag(s);
      if (!tag) return std::unexpected(tag.error());
      condition.IsETag = true;
      condition.Value = std::move(*tag);
    } else {
      return std::unexpected(failure(s, "neither <state token> nor [entity tag]"));
    }
    out.Conditions.push_back(std::move(condition));
  }
}

// Strong comparison: neither weak, same opaque text.
bool sameStrongETag(std::string_view submitted, std::string_view current) {
  return !current.empty() && !submitted.starts_with("W/") && !current.starts_with("W/") &&
         submitted == current;
}

bool holds(const IfCondition& c, const ResourceState& state) {
  bool match = false;
  if (c.IsETag) {
    match = state.Exists && sameStrongETag(c.Value, state.ETag);
  } else {
    match = std::find(state.LockTokens.begin(), state.LockTokens.end(), c.Value) !=
            state.LockTokens.end();
  }
  return match != c.Not;
}

}  // namespace

std::expected<IfHeader, std::string> parseIfHeader(std::string_view value) {
  Scanner s(value);
  IfHeader header;
  bool sawUntagged = false;
  for (;;) {
    s.skipBlanks();
    if (s.done()) break;
    if (s.peek() == '<') {
      if (sawUntagged) return std::unexpected(failure(s, "a resource tag after untagged lists"));
      auto tag = codedUrl(s);
      if (!tag) return std::unexpected(tag.error());
      header.Tagged = true;
      header.Resources.push_back(IfResource{.Tag = std::move(*tag), .Lists = {}});
      s.skipBlanks();
      if (s.done() || s.peek() != '(') return std::unexpected(failure(s, "a resource tag without a list"));
    } else if (s.peek() == '(') {
      if (!header.Tagged && !sawUntagged) {
        sawUntagged = true;
        header.Resources.push_back(IfResource{});
      }
      auto parsed = list(s);
      if (!parsed) return std::unexpected(parsed.error());
      header.Resources.back().Lists.push_back(std::move(*parsed));
    } else {
      return std::unexpected(failure(s, "neither '(' nor '<'"));
    }
  }
  if (header.Resources.empty()) return std::unexpected(std::string("If header: no list"));
  std::vector<std::string_view> distinct;
  for (const IfResource& r : header.Resources) {
    if (std::find(distinct.begin(), distinct.end(), r.Tag) != distinct.end()) continue;
    if (distinct.size() == kMaxIfResources)
      return std::unexpected("If header: more than " + std::to_string(kMaxIfResources) + " resources named");
    distinct.push_back(r.Tag);
  }
  return header;
}

bool evaluateIf(const IfHeader& header, const ResourceLookup& lookup) {
  std::map<std::string, ResourceState, std::less<>> seen;
  for (const IfResource& resource : header.Resources) {
    auto it = seen.find(resource.Tag);
    if (it == seen.end()) it = seen.emplace(resource.Tag, lookup(resource.Tag)).first;
    const ResourceState& state = it->second;
    for (const IfList& l : resource.Lists) {
      if (std::all_of(l.Conditions.begin(), l.Conditions.end(),
                      [&](const IfCondition& c) { return holds(c, state); }))
        return true;
    }
  }
  return false;
}

std::vector<std::string> submittedTokens(const IfHeader& header) {
  std::vector<std::string> tokens;
  for (const IfResource& resource : header.Resources)
    for (const IfList& l : resource.Lists)
      for (const IfCondition& c : l.Conditions)
        if (!c.IsETag && !c.Not &&
            std::find(tokens.begin(), tokens.end(), c.Value) == tokens.end())
          tokens.push_back(c.Value);
  return tokens;
}

}  // namespace dav
