#include "dav/proppatch.h"

#include <algorithm>

#include "dav/live_properties.h"
#include "dav/status_line.h"
#include "dav/xml_writer.h"

namespace dav {

namespace {

constexpr std::string_view kProtectedCondition = "cannot-modify-protected-property";

// The names the changes touch, each once, in the order first named.
std::vector<XmlName> namesOf(std::span<const PropertyChange> changes) {
  std::vector<XmlName> names;
  for (const PropertyChange& change : changes) {
    if (std::ranges::find(names, change.Name) == names.end()) names.push_back(change.Name);
  }
  return names;
}

}  // namespace

Result<std::vector<PropStat>> patchProperties(PropertyStore& store, std::string_view resource,
                                              std::span<const PropertyChange> changes) {
  const std::vector<XmlName> names = namesOf(changes);
  PropStat refused{.Status = 403, .Names = {}, .Condition = kProtectedCondition};
  PropStat dependent{.Status = 424, .Names = {}, .Condition = {}};
  for (const XmlName& name : names) (isLiveProperty(name) ? refused : dependent).Names.push_back(name);
  if (!refused.Names.empty()) {
    std::vector<PropStat> stats{std::move(refused)};
    if (!dependent.Names.empty()) stats.push_back(std::move(dependent));
    return stats;
  }
  const auto outcome = store.apply(resource, changes);
  if (!outcome) return fail(outcome.error());
  const int status = *outcome == PatchOutcome::Applied ? 200 : 507;
  return std::vector<PropStat>{{.Status = status, .Names = names, .Condition = {}}};
}

Result<DavReply> propPatch(PropertyStore& store, std::string_view resource, std::string_view href, bool exists,
                           std::span<const PropertyChange> changes) {
  if (!exists) return DavReply{.Status = 404, .Body = {}};
  if (changes.empty()) return DavReply{.Status = 400, .Body = {}};
  const auto stats = patchProperties(store, resource, changes);
  if (!stats) return fail(stats.error());
  DavReply reply{.Status = 207, .Body = {}};
  XmlWriter xml([&](std::string_view piece) -> Result<void> {
    reply.Body += piece;
    return {};
  });
  xml.startDav("multistatus");
  xml.startDav("response");
  xml.elementDav("href", href);
  for (const PropStat& stat : *stats) {
    xml.startDav("propstat");
    xml.startDav("prop");
    for (const XmlName& name : stat.Names) xml.element(name);
    xml.end();
    xml.elementDav("status", statusLine(stat.Status));
    if (!stat.Condition.empty()) {
      xml.startDav("error");
      xml.elementDav(stat.Condition);
      xml.end();
    }
    xml.end();
  }
  if (auto done = xml.finish(); !done) return fail(done.error());
  return reply;
}

}  // namespace dav
