#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "dav/xml_name.h"
#include "dav/xml_reader.h"

namespace dav {

// The bodies of PROPFIND, PROPPATCH and LOCK (RFC 4918 section 14), read from the tree that
// readXmlBody gives. Every failure here is the client's: answer 400 with the error's text.
// Elements these readers do not know are ignored with their content, as RFC 4918 section 17 asks.

// What a PROPFIND asks for.
struct PropfindRequest {
  enum class Kind {
    AllProp,   // no body, an empty one, or <allprop/>: every live property and all dead ones
    PropName,  // <propname/>: the names of all properties, without values
    Prop,      // <prop>: the named properties only
  };
  Kind What = Kind::AllProp;
  // Prop: the names asked, in order, duplicates dropped. AllProp: the names of <include>, which
  // are reported beside the allprop set (live properties that allprop leaves out).
  std::vector<XmlName> Names;
};

// Reads a PROPFIND body; none means allprop. Fails on a root other than DAV:propfind, and on a
// propfind that holds none, or more than one, of allprop, propname and prop.
Result<PropfindRequest> parsePropfind(const std::optional<XmlElement>& body);

// One change of a PROPPATCH, in the order the body gives them (RFC 4918 9.2: applied in order).
struct PropertyChange {
  enum class Action { Set, Remove };
  Action What = Action::Set;
  XmlName Name;
  // Set: the property element whole as XmlElement::fragment() writes it (its name, attributes such
  // as xml:lang, and value), what a PROPFIND writes back inside <D:prop>. Remove: empty.
  std::string Fragment;
};

struct ProppatchRequest {
  std::vector<PropertyChange> Changes;
};

// Reads a PROPPATCH body. Fails when there is none, on a root other than DAV:propertyupdate, on a
// set or remove without a prop, and when no change is asked at all.
Result<ProppatchRequest> parseProppatch(const std::optional<XmlElement>& body);

// A LOCK that asks for a new lock (the only lock type is write).
struct LockRequest {
  enum class Scope { Exclusive, Shared };
  Scope What = Scope::Exclusive;
  // The <D:owner> element whole as XmlElement::fragment() writes it, what lockdiscovery writes
  // back; empty when the client gave no owner.
  std::string Owner;
};

// Reads a LOCK body; none (no body, or an empty one) means a refresh of the lock that the If:
// header names. Fails on a root other than DAV:lockinfo, a lockscope other than exclusive or
// shared, a missing lockscope or locktype, and a locktype other than write.
Result<std::optional<LockRequest>> parseLock(const std::optional<XmlElement>& body);

}  // namespace dav
