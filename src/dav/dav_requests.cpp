#include "dav/dav_requests.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace dav {
namespace {

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

const XmlAttribute* langOf(const XmlElement& e) {
  for (const auto& a : e.Attributes) {
    if (a.Name.Namespace == kXmlNamespace && a.Name.Name == "lang") return &a;
  }
  return nullptr;
}

// The property element as a fragment, with the xml:lang in force where it stood (RFC 4918 4.3),
// which may have been written on an enclosing element.
std::string propertyFragment(const XmlElement& property, std::span<const XmlElement* const> enclosing) {
  if (langOf(property) != nullptr) return property.fragment();
  for (const XmlElement* e : enclosing) {
    if (const auto* lang = langOf(*e)) {
      XmlElement copy = property;
      copy.Attributes.push_back(*lang);
      copy.Attributes.back().Prefix = "xml";
      return copy.fragment();
    }
  }
  return property.fragment();
}

}  // namespace

Result<PropfindRequest> parsePropfind(const std::optional<XmlElement>& body) {
  PropfindRequest request;
  if (!body) return request;
  if (!body->isDav("propfind")) return fail("the PROPFIND body is not a DAV:propfind element");
  int kinds = 0;
  const XmlElement* include = nullptr;
  for (const auto& c : body->Children) {
    if (c.isDav("allprop")) {
      request.What = PropfindRequest::Kind::AllProp;
    } else if (c.isDav("propname")) {
      request.What = PropfindRequest::Kind::PropName;
    } else if (c.isDav("prop")) {
      request.What = PropfindRequest::Kind::Prop;
      for (const auto& p : c.Children) {
        auto name = p.name();
        if (std::find(request.Names.begin(), request.Names.end(), name) == request.Names.end()) {
          request.Names.push_back(std::move(name));
        }
      }
    } else {
      if (c.isDav("include")) include = &c;
      continue;
    }
    ++kinds;
  }
  if (kinds != 1) return fail("the PROPFIND body must hold exactly one of allprop, propname and prop");
  if (request.What == PropfindRequest::Kind::AllProp && include != nullptr) {
    for (const auto& p : include->Children) {
      auto name = p.name();
      if (std::find(request.Names.begin(), request.Names.end(), name) == request.Names.end()) {
        request.Names.push_back(std::move(name));
      }
    }
  }
  return request;
}

Result<ProppatchRequest> parseProppatch(const std::optional<XmlElement>& body) {
  if (!body) return fail("a PROPPATCH needs a DAV:propertyupdate body");
  if (!body->isDav("propertyupdate")) return fail("the PROPPATCH body is not a DAV:propertyupdate element");
  ProppatchRequest request;
  for (const auto& change : body->Children) {
    const bool set = change.isDav("set");
    if (!set && !change.isDav("remove")) continue;
    bool hasProp = false;
    for (const auto& prop : change.Children) {
      if (!prop.isDav("prop")) continue;
      hasProp = true;
      const std::array<const XmlElement*, 3> enclosing{&prop, &change, &*body};
      for (const auto& property : prop.Children) {
        PropertyChange c;
        c.What = set ? PropertyChange::Action::Set : PropertyChange::Action::Remove;
        c.Name = property.name();
        if (set) c.Fragment = propertyFragment(property, enclosing);
        request.Changes.push_back(std::move(c));
      }
    }
    if (!hasProp) return fail(std::string("a DAV:") + (set ? "set" : "remove") + " of the PROPPATCH body has no DAV:prop");
  }
  if (request.Changes.empty()) return fail("the PROPPATCH body asks for no change");
  return request;
}

Result<std::optional<LockRequest>> parseLock(const std::optional<XmlElement>& body) {
  if (!body) return std::nullopt;
  if (!body->isDav("lockinfo")) return fail("the LOCK body is not a DAV:lockinfo element");
  LockRequest request;
  const XmlElement* scope = body->child(kDavNamespace, "lockscope");
  if (scope == nullptr) return fail("the LOCK body has no DAV:lockscope");
  if (scope->child(kDavNamespace, "exclusive") != nullptr) {
    request.What = LockRequest::Scope::Exclusive;
  } else if (scope->child(kDavNamespace, "shared") != nullptr) {
    request.What = LockRequest::Scope::Shared;
  } else {
    return fail("the LOCK body's lockscope is neither DAV:exclusive nor DAV:shared");
  }
  const XmlElement* type = body->child(kDavNamespace, "locktype");
  if (type == nullptr) return fail("the LOCK body has no DAV:locktype");
  if (type->child(kDavNamespace, "write") == nullptr) return fail("the LOCK body's locktype is not DAV:write");
  if (const XmlElement* owner = body->child(kDavNamespace, "owner")) request.Owner = owner->fragment();
  return std::optional<LockRequest>(std::move(request));
}

}  // namespace dav
