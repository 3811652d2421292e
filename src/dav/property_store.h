#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dav/dav_requests.h"
#include "dav/xml_name.h"

namespace dav {

// A dead property: its name and its value, kept as the property's whole element in XML (the
// fragment the XML reader re-serialises, with the namespace declarations it needs) and written
// back into a PROPFIND reply as it is.
struct DeadProperty {
  XmlName Name;
  std::string Fragment;

  friend bool operator==(const DeadProperty&, const DeadProperty&) = default;
};

// What COPY takes along: the resource's own properties (Depth: 0), or those of everything in it.
enum class CopyDepth { Resource, Subtree };

enum class PatchOutcome {
  Applied,
  TooLarge,  // nothing was changed: the resource would hold more than kMaxBytesPerResource (507)
};

// The key a resource's properties are kept under: the server path of the key's folder (the
// session's canonical one, so that two keys of one folder see the same properties and a key whose
// folder changes sees none of the old folder's) joined with the client's path under it, with no
// trailing '/' ("/srv/share" + "/docs/" → "/srv/share/docs"; "/" + "/a" → "/a"; "/srv" + "/" →
// "/srv"). Both are absolute; "." and ".." are the caller's to have resolved.
std::string resourceKey(std::string_view folder, std::string_view path);

// key is key itself or lies under root ("/a/b" is within "/a" and "/", not within "/a/bc").
bool isWithin(std::string_view key, std::string_view root);

// The key that takes key's place when root moves to `to` (key within root): "/a/b/c", "/a",
// "/x" → "/x/b/c".
std::string rebase(std::string_view key, std::string_view root, std::string_view to);

// Dead properties by resource key (see resourceKey). Every call stands alone and is atomic; keys
// must be in resourceKey's form (absolute, no trailing '/' but for "/"), else the call fails and
// changes nothing. Safe for calls from several threads at once.
class PropertyStore {
 public:
  // Bytes of namespaces, names and fragments one resource may hold: bounds what PROPPATCH may
  // leave on the service's disk for each resource.
  static constexpr std::size_t kMaxBytesPerResource = std::size_t{1} << 20;

  virtual ~PropertyStore() = default;

  // Every dead property of the resource, ordered by namespace then name; none: empty.
  Result<std::vector<DeadProperty>> all(std::string_view resource);

  // Those of names that the resource has, in the order of names; the others are left out.
  Result<std::vector<DeadProperty>> named(std::string_view resource, std::span<const XmlName> names);

  // A PROPPATCH's operations in order, all or none (RFC 4918 9.2): Set adds or replaces, Remove
  // of a property the resource lacks is no failure.
  Result<PatchOutcome> apply(std::string_view resource, std::span<const PropertyChange> changes);

  // After a COPY: the destination's properties (and those of everything under it) are dropped,
  // as the copy replaced it whole, then from's are copied to `to` (with Subtree, everything under
  // from to the same place under `to`). Subtree with `to` within from fails.
  Result<void> copy(std::string_view from, std::string_view to, CopyDepth depth);

  // After a MOVE: the destination's are dropped, then those of from and everything under it are
  // moved under `to`. from == to changes nothing; `to` within from fails.
  Result<void> move(std::string_view from, std::string_view to);

  // After a DELETE: the properties of the resource and everything under it.
  Result<void> remove(std::string_view resource);

  // Whether the resource or anything under it has a dead property: a listing of a folder whose
  // tree has none needs no look-up for each entry.
  Result<bool> anyWithin(std::string_view root);

 protected:
  // The calls above, their keys checked; what each must do is said there.
  virtual Result<std::vector<DeadProperty>> readAll(const std::string& resource) = 0;
  virtual Result<bool> hasWithin(const std::string& root) = 0;
  virtual Result<std::vector<DeadProperty>> readNamed(const std::string& resource,
                                                      std::span<const XmlName> names) = 0;
  virtual Result<PatchOutcome> applyChanges(const std::string& resource,
                                            std::span<const PropertyChange> changes) = 0;
  virtual Result<void> copyProperties(const std::string& from, const std::string& to, CopyDepth depth) = 0;
  virtual Result<void> moveProperties(const std::string& from, const std::string& to) = 0;
  virtual Result<void> removeProperties(const std::string& resource) = 0;
};

// The bytes a property takes toward kMaxBytesPerResource.
std::size_t propertyBytes(const XmlName& name, std::string_view fragment);

}  // namespace dav
