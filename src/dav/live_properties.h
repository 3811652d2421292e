#pragma once

#include <array>
#include <string_view>

#include "dav/xml_name.h"

namespace dav {

// The DAV: properties the server computes from the resource itself (its SFTP attributes and
// locks): PROPFIND's allprop and propname list them, and PROPPATCH refuses to set or remove them
// (403, cannot-modify-protected-property). displayname and getcontentlanguage are not among them:
// clients may set those (RFC 4918 15.2), and they are kept as dead properties.
inline constexpr std::array<std::string_view, 8> kLiveProperties = {
    "creationdate", "getcontentlength", "getcontenttype", "getetag",
    "getlastmodified", "lockdiscovery", "resourcetype", "supportedlock",
};

// name is one of kLiveProperties in the DAV: namespace.
bool isLiveProperty(const XmlName& name);

}  // namespace dav
