#include "dav/proppatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dav/memory_property_store.h"

namespace {

using dav::PropertyChange;
using dav::PropStat;
using dav::XmlName;

const XmlName kA{"urn:x", "a"};
const XmlName kB{"urn:y", "b"};
const XmlName kEtag = dav::davName("getetag");
const XmlName kDisplayName = dav::davName("displayname");

PropertyChange set(const XmlName& n, std::string fragment = "<x:v xmlns:x=\"urn:x\">1</x:v>") {
  return {.What = PropertyChange::Action::Set, .Name = n, .Fragment = std::move(fragment)};
}
PropertyChange drop(const XmlName& n) { return {.What = PropertyChange::Action::Remove, .Name = n, .Fragment = {}}; }

// A store whose every call fails, as a full or broken disk would make it.
class BrokenStore final : public dav::PropertyStore {
 protected:
  Result<std::vector<dav::DeadProperty>> readAll(const std::string&) override { return fail("disk gone"); }
  Result<bool> hasWithin(const std::string&) override { return fail("disk gone"); }
  Result<std::vector<dav::DeadProperty>> readNamed(const std::string&, std::span<const XmlName>) override {
    return fail("disk gone");
  }
  Result<dav::PatchOutcome> applyChanges(const std::string&, std::span<const PropertyChange>) override {
    return fail("disk gone");
  }
  Result<void> copyProperties(const std::string&, const std::string&, dav::CopyDepth) override {
    return fail("disk gone");
  }
  Result<void> moveProperties(const std::string&, const std::string&) override { return fail("disk gone"); }
  Result<void> removeProperties(const std::string&) override { return fail("disk gone"); }
};

TEST(PatchProperties, AppliesAllOrRefusesAllWithAStatusPerName) {
  const std::string big(dav::PropertyStore::kMaxBytesPerResource, 'x');
  struct Case {
    const char* Name;
    std::vector<PropertyChange> Changes;
    std::vector<PropStat> Stats;
    std::size_t Stored;  // properties the resource holds afterwards (it starts with kB)
  } const cases[] = {
      {"dead ones, each name once", {set(kA), drop(kB), set(kA), set(kDisplayName)},
       {{.Status = 200, .Names = {kA, kB, kDisplayName}, .Condition = {}}}, 2},
      {"a live one refuses all",
       {set(kA), set(kEtag), drop(kB)},
       {{.Status = 403, .Names = {kEtag}, .Condition = "cannot-modify-protected-property"},
        {.Status = 424, .Names = {kA, kB}, .Condition = {}}},
       1},
      {"removing a live one too", {drop(dav::davName("resourcetype"))},
       {{.Status = 403, .Names = {dav::davName("resourcetype")}, .Condition = "cannot-modify-protected-property"}},
       1},
      {"a live name in another namespace is dead", {set({"urn:z", "getetag"})},
       {{.Status = 200, .Names = {{"urn:z", "getetag"}}, .Condition = {}}}, 2},
      {"too large", {set(kA), set(kB, big)}, {{.Status = 507, .Names = {kA, kB}, .Condition = {}}}, 1},
  };
  for (const Case& c : cases) {
    dav::MemoryPropertyStore store;
    const PropertyChange first[] = {set(kB)};
    ASSERT_TRUE(store.apply("/r", first));
    auto stats = dav::patchProperties(store, "/r", c.Changes);
    ASSERT_TRUE(stats) << c.Name << ": " << stats.error().Text;
    ASSERT_EQ(stats->size(), c.Stats.size()) << c.Name;
    for (std::size_t i = 0; i < c.Stats.size(); ++i) {
      EXPECT_EQ((*stats)[i].Status, c.Stats[i].Status) << c.Name;
      EXPECT_EQ((*stats)[i].Names, c.Stats[i].Names) << c.Name;
      EXPECT_EQ((*stats)[i].Condition, c.Stats[i].Condition) << c.Name;
    }
    EXPECT_EQ(store.all("/r")->size(), c.Stored) << c.Name;
  }
}

TEST(PropPatch, AnswersAMultistatusForTheResource) {
  dav::MemoryPropertyStore store;
  const PropertyChange changes[] = {set(kA), set(kEtag), drop({"", "bare"})};
  auto reply = dav::propPatch(store, "/r", "/dav/a%20b", true, changes);
  ASSERT_TRUE(reply) << reply.error().Text;
  EXPECT_EQ(reply->Status, 207);
  EXPECT_EQ(reply->Body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<D:multistatus xmlns:D=\"DAV:\">"
            "<D:response><D:href>/dav/a%20b</D:href>"
            "<D:propstat><D:prop><D:getetag/></D:prop><D:status>HTTP/1.1 403 Forbidden</D:status>"
            "<D:error><D:cannot-modify-protected-property/></D:error></D:propstat>"
            "<D:propstat><D:prop><ns1:a xmlns:ns1=\"urn:x\"/><bare/></D:prop>"
            "<D:status>HTTP/1.1 424 Failed Dependency</D:status></D:propstat>"
            "</D:response></D:multistatus>");
}

TEST(PropPatch, AnswersWithoutAMultistatusWhenThereIsNothingToPatch) {
  dav::MemoryPropertyStore store;
  const PropertyChange changes[] = {set(kA)};
  auto missing = dav::propPatch(store, "/r", "/dav/r", false, changes);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->Status, 404);
  EXPECT_TRUE(missing->Body.empty());
  EXPECT_TRUE(store.all("/r")->empty());

  auto empty = dav::propPatch(store, "/r", "/dav/r", true, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Status, 400);

  BrokenStore broken;
  auto failed = dav::propPatch(broken, "/r", "/dav/r", true, changes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text, "disk gone");
}

}  // namespace
