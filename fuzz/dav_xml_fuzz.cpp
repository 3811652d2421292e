// The input is an XML request body as a WebDAV client might send it. It is parsed as the dav
// layer parses bodies, then read as a PROPFIND, a PROPPATCH and a LOCK body; and it is resolved
// as a Destination URI.
//
// Checked: nothing crashes or reads out of bounds; a parsed document's fragment parses again and
// writes itself unchanged (dead property values round-trip), and so does each PROPPATCH value
// and LOCK owner; a resolved URI is a clean rooted path.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dav/dav_requests.h"
#include "dav/href.h"
#include "dav/xml_reader.h"
#include "fuzz_check.h"
#include "http/url.h"

namespace {

using fuzz::require;

void requireRoundTrip(const std::string& fragment) {
  if (fragment.size() > dav::kMaxXmlBody) return;
  const auto again = dav::parseXml(fragment);
  require(again.has_value(), "a fragment parses again");
  require(again->fragment() == fragment, "a fragment writes itself unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto resolved = dav::resolveHref(input, "h:8080", "/dav")) {
    require(!resolved->empty() && resolved->front() == '/', "a resolved URI is rooted");
    require(http::cleanPath(*resolved) == *resolved, "a resolved URI is clean");
  }

  auto parsed = dav::parseXml(input);
  if (!parsed) return 0;
  requireRoundTrip(parsed->fragment());
  const std::optional<dav::XmlElement> body(std::move(*parsed));
  (void)dav::parsePropfind(body);
  if (const auto patch = dav::parseProppatch(body)) {
    for (const auto& change : patch->Changes) {
      if (!change.Fragment.empty()) requireRoundTrip(change.Fragment);
    }
  }
  if (const auto lock = dav::parseLock(body); lock && *lock && !(*lock)->Owner.empty()) {
    requireRoundTrip((*lock)->Owner);
  }
  return 0;
}
