#include "dav/dav_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dav::XmlName;

std::optional<dav::XmlElement> body(const std::string& xml) {
  if (xml.empty()) return std::nullopt;
  auto parsed = dav::parseXml(xml);
  EXPECT_TRUE(parsed) << xml << ": " << parsed.error().Cause.Text;
  return parsed ? std::optional(std::move(*parsed)) : std::nullopt;
}

std::string inDav(const std::string& root, const std::string& inner) {
  return "<D:" + root + " xmlns:D=\"DAV:\" xmlns:Z=\"http://z.example/\">" + inner + "</D:" + root + ">";
}

TEST(DavRequests, PropfindKindsAndNames) {
  using Kind = dav::PropfindRequest::Kind;
  const XmlName size = dav::davName("getcontentlength");
  const XmlName color{"http://z.example/", "color"};
  const XmlName bare{"", "bare"};
  const std::tuple<std::string, Kind, std::vector<XmlName>> cases[] = {
      {"", Kind::AllProp, {}},
      {inDav("propfind", "<D:allprop/>"), Kind::AllProp, {}},
      {inDav("propfind", "<D:allprop/><D:include><D:getcontentlength/><Z:color/></D:include>"), Kind::AllProp,
       {size, color}},
      {inDav("propfind", "<D:propname/>"), Kind::PropName, {}},
      {inDav("propfind", "<D:prop><D:getcontentlength/><Z:color/><D:getcontentlength/><bare/></D:prop>"),
       Kind::Prop, {size, color, bare}},
      {inDav("propfind", "<D:prop/>"), Kind::Prop, {}},
      // Unknown elements are ignored, and an include without allprop is.
      {inDav("propfind", "<Z:extension><D:propname/></Z:extension><D:prop><Z:color/></D:prop><D:include><D:x/></D:include>"),
       Kind::Prop, {color}},
  };
  for (const auto& [xml, kind, names] : cases) {
    const auto request = dav::parsePropfind(body(xml));
    ASSERT_TRUE(request) << xml << ": " << request.error().Text;
    EXPECT_EQ(request->What, kind) << xml;
    EXPECT_EQ(request->Names, names) << xml;
  }
  for (const std::string& xml : {
           inDav("prop", "<D:allprop/>"),
           inDav("propfind", ""),
           inDav("propfind", "<D:allprop/><D:propname/>"),
           inDav("propfind", "<D:prop/><D:prop/>"),
           std::string("<propfind><allprop/></propfind>"),
           std::string("<D:propfind xmlns:D=\"DAV:\"><allprop/></D:propfind>"),
       }) {
    EXPECT_FALSE(dav::parsePropfind(body(xml))) << xml;
  }
}

TEST(DavRequests, ProppatchKeepsOrderValuesAndLanguage) {
  const auto request = dav::parseProppatch(body(inDav("propertyupdate",
      "<D:set><D:prop><Z:a>one <Z:b>two</Z:b></Z:a></D:prop></D:set>"
      "<D:remove><D:prop><Z:gone/><D:displayname/></D:prop></D:remove>"
      "<D:set><D:prop xml:lang=\"fr\"><Z:c>trois</Z:c><Z:d xml:lang=\"en\">four</Z:d></D:prop></D:set>"
      "<Z:unknown/>")));
  ASSERT_TRUE(request) << request.error().Text;
  using Action = dav::PropertyChange::Action;
  const std::tuple<Action, XmlName, std::string> want[] = {
      {Action::Set, {"http://z.example/", "a"}, "<Z:a xmlns:Z=\"http://z.example/\">one <Z:b>two</Z:b></Z:a>"},
      {Action::Remove, {"http://z.example/", "gone"}, ""},
      {Action::Remove, dav::davName("displayname"), ""},
      {Action::Set, {"http://z.example/", "c"}, "<Z:c xmlns:Z=\"http://z.example/\" xml:lang=\"fr\">trois</Z:c>"},
      {Action::Set, {"http://z.example/", "d"}, "<Z:d xmlns:Z=\"http://z.example/\" xml:lang=\"en\">four</Z:d>"},
  };
  ASSERT_EQ(request->Changes.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& [action, name, fragment] = want[i];
    EXPECT_EQ(request->Changes[i].What, action) << i;
    EXPECT_EQ(request->Changes[i].Name, name) << i;
    EXPECT_EQ(request->Changes[i].Fragment, fragment) << i;
  }

  EXPECT_FALSE(dav::parseProppatch(std::nullopt));
  for (const std::string& xml : {
           inDav("propfind", "<D:set><D:prop><Z:a/></D:prop></D:set>"),
           inDav("propertyupdate", ""),
           inDav("propertyupdate", "<D:set><Z:a/></D:set>"),
           inDav("propertyupdate", "<D:remove/>"),
           inDav("propertyupdate", "<D:set><D:prop/></D:set>"),
       }) {
    EXPECT_FALSE(dav::parseProppatch(body(xml))) << xml;
  }
}

TEST(DavRequests, LockScopesOwnersAndRefresh) {
  using Scope = dav::LockRequest::Scope;
  EXPECT_EQ(dav::parseLock(std::nullopt).value(), std::nullopt);
  const std::tuple<std::string, Scope, std::string> cases[] = {
      {inDav("lockinfo", "<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
                         "<D:owner><D:href>http://example.com/me</D:href></D:owner>"),
       Scope::Exclusive, "<D:owner xmlns:D=\"DAV:\"><D:href>http://example.com/me</D:href></D:owner>"},
      {"<lockinfo xmlns=\"DAV:\"><locktype><write/></locktype><lockscope><shared/></lockscope></lockinfo>",
       Scope::Shared, ""},
      {"<a:lockinfo xmlns:a=\"DAV:\"><a:lockscope><a:shared/></a:lockscope><a:locktype><a:write/></a:locktype>"
       "<a:owner>litmus <b xmlns=\"http://x/\">test</b></a:owner></a:lockinfo>",
       Scope::Shared, "<a:owner xmlns:a=\"DAV:\">litmus <b xmlns=\"http://x/\">test</b></a:owner>"},
  };
  for (const auto& [xml, scope, owner] : cases) {
    const auto lock = dav::parseLock(body(xml));
    ASSERT_TRUE(lock && *lock) << xml;
    EXPECT_EQ((*lock)->What, scope) << xml;
    EXPECT_EQ((*lock)->Owner, owner) << xml;
  }
  for (const std::string& xml : {
           inDav("propfind", "<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"),
           inDav("lockinfo", "<D:locktype><D:write/></D:locktype>"),
           inDav("lockinfo", "<D:lockscope/><D:locktype><D:write/></D:locktype>"),
           inDav("lockinfo", "<D:lockscope><Z:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"),
           inDav("lockinfo", "<D:lockscope><D:exclusive/></D:lockscope>"),
           inDav("lockinfo", "<D:lockscope><D:exclusive/></D:lockscope><D:locktype><Z:read/></D:locktype>"),
       }) {
    EXPECT_FALSE(dav::parseLock(body(xml))) << xml;
  }
}

}  // namespace
