#include "dav/if_header.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using dav::evaluateIf;
using dav::IfHeader;
using dav::parseIfHeader;
using dav::ResourceState;

// Writes a parsed header back in one canonical form, so that a table can show the structure.
std::string canonical(const IfHeader& h) {
  std::string out;
  for (const auto& r : h.Resources) {
    if (h.Tagged) out += "<" + r.Tag + ">";
    for (const auto& l : r.Lists) {
      out += "(";
      for (std::size_t i = 0; i < l.Conditions.size(); ++i) {
        const auto& c = l.Conditions[i];
        if (i) out += " ";
        if (c.Not) out += "Not ";
        out += c.IsETag ? "[" + c.Value + "]" : "<" + c.Value + ">";
      }
      out += ")";
    }
  }
  return out;
}

TEST(IfHeader, ParsesListsTagsAndConditions) {
  const std::pair<const char*, const char*> cases[] = {
      {"(<urn:uuid:1>)", "(<urn:uuid:1>)"},
      {"  ( <urn:uuid:1>   [\"e1\"] )\t(Not <DAV:no-lock>) ", "(<urn:uuid:1> [\"e1\"])(Not <DAV:no-lock>)"},
      {"(not<DAV:no-lock>)", "(Not <DAV:no-lock>)"},
      {"(NOT [W/\"w\"])", "(Not [W/\"w\"])"},
      {"([\"a]b)c\"])", "([\"a]b)c\"])"},  // brackets and parens inside an entity tag's quotes
      {"<http://h/dav/a%20b> (<urn:uuid:1>) (<urn:uuid:2>)",
       "<http://h/dav/a%20b>(<urn:uuid:1>)(<urn:uuid:2>)"},
      {"</dav/x>(<urn:uuid:1>)</dav/y>([\"e\"])", "</dav/x>(<urn:uuid:1>)</dav/y>([\"e\"])"},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = parseIfHeader(text);
    ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
    EXPECT_EQ(canonical(*parsed), expected) << text;
  }
}

TEST(IfHeader, RefusesBadSyntax) {
  for (const char* text : {
           "",                                  // no list
           "   ",
           "()",                                // an empty list
           "(<urn:uuid:1>",                     // unclosed (
           "(<urn:uuid:1)",                     // unclosed <
           "([\"e\")",                          // unclosed [
           "([e])",                             // an entity tag without quotes
           "([\"e)",                            // an unclosed quote
           "(<>)",                              // an empty URI
           "(<urn:a b>)",                       // a blank inside <>
           "(urn:uuid:1)",                      // a bare URI
           "(Not)",                             // Not without a condition
           "(Nope <a:b>)",
           "<http://h/a>",                      // a tag without a list
           "(<a:b>) <http://h/a> (<a:b>)",      // untagged, then tagged
           "<http://h/a> (<a:b>) x",            // trailing junk
           "(<a:b>),(<c:d>)",                   // lists are not comma separated
       }) {
    EXPECT_FALSE(parseIfHeader(text).has_value()) << text;
  }
}

// A resource's state as a test names it: the request's (empty tag) and /dav/other.
const std::map<std::string, ResourceState, std::less<>> kWorld = {
    {"", ResourceState{.Exists = true, .ETag = "\"e1\"", .LockTokens = {"urn:uuid:L1", "urn:uuid:L2"}}},
    {"http://h/dav/other", ResourceState{.Exists = true, .ETag = "\"e2\"", .LockTokens = {}}},
    {"http://h/dav/gone", ResourceState{}},
};

bool evaluate(std::string_view text) {
  const auto parsed = parseIfHeader(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return evaluateIf(*parsed, [](std::string_view tag) {
    const auto it = kWorld.find(tag);
    return it == kWorld.end() ? ResourceState{} : it->second;
  });
}

TEST(IfHeader, EvaluatesAgainstTheResourcesState) {
  const std::pair<const char*, bool> cases[] = {
      {"(<urn:uuid:L1>)", true},
      {"(<urn:uuid:L2>)", true},                                   // any of the resource's locks
      {"(<urn:uuid:L1x>)", false},
      {"(<DAV:no-lock>)", false},
      {"(Not <DAV:no-lock>)", true},
      {"(<urn:uuid:L1> [\"e1\"])", true},                          // and
      {"(<urn:uuid:L1> [\"e9\"])", false},
      {"(<DAV:no-lock> [\"e1\"])", false},
      {"(<urn:uuid:L1x>) (Not <DAV:no-lock>)", true},              // or
      {"(<urn:uuid:L1> [\"e1\"]) (Not <DAV:no-lock> [\"e1\"])", true},
      {"(<urn:uuid:L1> [\"e9\"]) (Not <DAV:no-lock> [\"e9\"])", false},
      {"([W/\"e1\"])", false},                                     // strong comparison
      {"(Not [\"e1\"])", false},
      {"(Not [\"e9\"])", true},
      {"<http://h/dav/other> ([\"e2\"])", true},                   // the tag names the resource
      {"<http://h/dav/other> (<urn:uuid:L1>)", false},
      {"<http://h/dav/other> ([\"e1\"]) <http://h/dav/other> ([\"e2\"])", true},
      {"<http://h/dav/gone> ([\"\"])", false},                      // nothing there has no ETag
      {"<http://h/dav/gone> (Not [\"e1\"])", true},
      {"<http://elsewhere/x> (<urn:uuid:L1>)", false},             // unknown resources hold nothing
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(evaluate(text), expected) << text;
}

TEST(IfHeader, LooksUpEachTaggedResourceOnce) {
  const auto parsed = parseIfHeader("<http://h/a> ([\"1\"]) <http://h/b> ([\"2\"]) <http://h/a> ([\"3\"])");
  ASSERT_TRUE(parsed.has_value());
  std::vector<std::string> asked;
  EXPECT_FALSE(evaluateIf(*parsed, [&](std::string_view tag) {
    asked.emplace_back(tag);
    return ResourceState{};
  }));
  EXPECT_EQ(asked, (std::vector<std::string>{"http://h/a", "http://h/b"}));
}

// Each tagged resource costs a look-up on the SFTP server: a header may name only a few.
TEST(IfHeader, RefusesMoreTaggedResourcesThanItLooksUp) {
  const auto tags = [](std::size_t n, bool distinct) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "</dav/r" + std::to_string(distinct ? i : 0) + "> (<a:b>) ";
    return text;
  };
  EXPECT_TRUE(parseIfHeader(tags(dav::kMaxIfResources, true)).has_value());
  EXPECT_FALSE(parseIfHeader(tags(dav::kMaxIfResources + 1, true)).has_value());
  EXPECT_TRUE(parseIfHeader(tags(1000, false)).has_value());  // one resource named again and again
}

TEST(IfHeader, SubmitsStateTokensOutsideNot) {
  const auto parsed = parseIfHeader(
      "<http://h/a> (<urn:uuid:1> [\"e\"]) (Not <urn:uuid:2>) <http://h/b> (<urn:uuid:3>) (<urn:uuid:1>)");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(dav::submittedTokens(*parsed), (std::vector<std::string>{"urn:uuid:1", "urn:uuid:3"}));
}

}  // namespace
