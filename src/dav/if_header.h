#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// The WebDAV If request header (RFC 4918 section 10.4): parsed, then evaluated against the
// resources' current state.
//
//   If = ( 1*No-tag-list | 1*Tagged-list )
//   No-tag-list = List;  Tagged-list = Resource-Tag 1*List;  Resource-Tag = "<" Simple-ref ">"
//   List = "(" 1*Condition ")";  Condition = ["Not"] ( "<" URI ">" | "[" entity-tag "]" )
namespace dav {

struct IfCondition {
  bool Not = false;
  bool IsETag = false;  // else a state token (a lock token or any other URI, e.g. DAV:no-lock)
  std::string Value;    // the URI without its <>, or the entity tag as written (quotes, W/ kept)
};

struct IfList {
  std::vector<IfCondition> Conditions;  // all must hold (at least one)
};

// The lists of one resource: a tagged one's Tag is the URI between < > as written (an absolute
// URI or an absolute path, still percent-encoded); an untagged one's Tag is empty and names the
// request's resource.
struct IfResource {
  std::string Tag;
  std::vector<IfList> Lists;  // any one may hold (at least one)
};

struct IfHeader {
  bool Tagged = false;
  std::vector<IfResource> Resources;  // untagged: exactly one, with an empty Tag
};

// Resources a tagged header may name (each costs a look-up): more are refused as bad syntax.
inline constexpr std::size_t kMaxIfResources = 32;

// Parses the header's value; an error (its text says where) is answered 400. Untagged and
// tagged lists mixed, an empty list, an unclosed < ( or [, or anything else between them is
// an error. Blanks and tabs (linear white space) may stand between the tokens.
std::expected<IfHeader, std::string> parseIfHeader(std::string_view value);

// What the evaluation asks about one resource.
struct ResourceState {
  bool Exists = false;
  std::string ETag;                     // the strong ETag the server sends, quoted; empty if none
  std::vector<std::string> LockTokens;  // tokens of the locks that apply to it (LockTable::locksOn)
};

// tag: an IfResource's Tag; empty for the request's resource. A tag that names nothing this
// service serves (another host, outside /dav/) gives a ResourceState with Exists false.
using ResourceLookup = std::function<ResourceState(std::string_view tag)>;

// True when the header holds: some list of some resource has every condition true (a state
// token condition is true when the token is one of the resource's LockTokens, an entity-tag one
// when the resource's ETag equals it by strong comparison; Not inverts). False is answered 412
// (Precondition Failed). For a tagged header only the named resources are looked up, each once.
bool evaluateIf(const IfHeader& header, const ResourceLookup& lookup);

// The lock tokens the header submits: every state token in a condition without Not, in order,
// without repeats. Only meaningful when evaluateIf held.
std::vector<std::string> submittedTokens(const IfHeader& header);

}  // namespace dav
