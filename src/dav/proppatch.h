#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dav/xml_name.h"
#include "dav/property_store.h"

namespace dav {

// One propstat of a PROPPATCH reply: the properties that share a status.
struct PropStat {
  int Status = 200;  // 200, 403 (a live property), 424 (failed because another did), 507 (too large)
  std::vector<XmlName> Names;  // in the order the body first names them
  // The DAV: precondition element the propstat's error element holds; empty: none.
  std::string_view Condition;
};

// Applies a PROPPATCH's operations to the resource's dead properties, all or none: when one of
// them names a live property (isLiveProperty), nothing is applied and those are answered 403
// (cannot-modify-protected-property), the others 424; when the result would be too large, all are
// 507; else all are applied and answered 200. Each name appears once, in one propstat; propstats
// come in the order 200, 403, 424, 507. A failure of the store is the error.
Result<std::vector<PropStat>> patchProperties(PropertyStore& store, std::string_view resource,
                                              std::span<const PropertyChange> changes);

// An answer for the handler to send: the status and, when not empty, its XML body
// (Content-Type: application/xml; charset="utf-8").
struct DavReply {
  int Status = 200;
  std::string Body;
};

// The PROPPATCH of one resource, after the handler has checked the rights, the locks and parsed
// the body: 404 (no body) when the resource does not exist; 400 when changes is empty; else 207
// with the multistatus of patchProperties, for href (already percent-encoded, see dav/href). A
// failure of the store is the error (the handler answers 500).
Result<DavReply> propPatch(PropertyStore& store, std::string_view resource, std::string_view href, bool exists,
                           std::span<const PropertyChange> changes);

}  // namespace dav
