#include "dav/xml_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

using dav::XmlBodyError;

TEST(DavXmlReader, BuildsTheTreeWithNamespacesAttributesAndText) {
  const auto doc = dav::parseXml(
      "<?xml version=\"1.0\"?>\n"
      "<D:propfind xmlns:D=\"DAV:\" xmlns=\"http://example.com/ns\">\n"
      "  <D:prop><foo a=\"1\" D:b=\"2\"/><bar xmlns=\"\">x &amp; y</bar></D:prop>\n"
      "</D:propfind>");
  ASSERT_TRUE(doc) << doc.error().Cause.Text;
  EXPECT_TRUE(doc->isDav("propfind"));
  EXPECT_EQ(doc->Prefix, "D");
  const auto* prop = doc->child("DAV:", "prop");
  ASSERT_NE(prop, nullptr);
  ASSERT_EQ(prop->Children.size(), 2u);
  const auto& foo = prop->Children[0];
  EXPECT_EQ(foo.name(), (dav::XmlName{"http://example.com/ns", "foo"}));
  ASSERT_EQ(foo.Attributes.size(), 2u);
  EXPECT_EQ(foo.Attributes[0].Name, (dav::XmlName{"", "a"}));  // unprefixed: no namespace
  EXPECT_EQ(foo.Attributes[1].Name, (dav::XmlName{"DAV:", "b"}));
  EXPECT_EQ(foo.Attributes[1].Value, "2");
  EXPECT_EQ(prop->Children[1].name(), (dav::XmlName{"", "bar"}));
  EXPECT_EQ(prop->Children[1].Text, "x & y");
  EXPECT_TRUE(doc->textIsBlank());
  EXPECT_FALSE(prop->Children[1].textIsBlank());
}

TEST(DavXmlReader, RefusesWhatIsNotPlainWellFormedNamespacedXml) {
  const std::string deep = [] {
    std::string s;
    for (int i = 0; i < 101; ++i) s += "<a>";
    for (int i = 0; i < 101; ++i) s += "</a>";
    return s;
  }();
  std::string many = "<r>";
  for (std::size_t i = 0; i < dav::kMaxXmlElements; ++i) many += "<a/>";
  many += "</r>";
  const std::pair<std::string, const char*> cases[] = {
      {"", "empty"},
      {"<a>", "unclosed"},
      {"<a></b>", "mismatched"},
      {"<a/><b/>", "two roots"},
      {"<a:b/>", "undeclared prefix"},
      {"<r xmlns:a=\"u\"><a:b xmlns:a=\"\"/></r>", "prefix undeclared"},
      {"<r>&foo;</r>", "undefined entity"},
      {"<!DOCTYPE r><r/>", "doctype"},
      {"<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>", "internal entity"},
      {"<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]><r>&b;</r>",
       "entity expansion"},
      {"<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>", "external DTD"},
      {"<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>", "external entity"},
      {"<r>&#1;</r>", "control character"},
      {"<r>\xC3(</r>", "invalid UTF-8"},
      {deep, "101 levels"},
      {many, "too many elements"},
  };
  for (const auto& [doc, what] : cases) {
    const auto parsed = dav::parseXml(doc);
    ASSERT_FALSE(parsed) << what;
    EXPECT_EQ(parsed.error().What, XmlBodyError::Fault::Malformed) << what;
    EXPECT_EQ(parsed.error().status(), 400) << what;
    EXPECT_FALSE(parsed.error().Cause.Text.empty()) << what;
  }
  EXPECT_NE(dav::parseXml("<!DOCTYPE r><r/>").error().Cause.Text.find("DOCTYPE"), std::string::npos);

  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "<a>";
  for (int i = 0; i < 100; ++i) hundred += "</a>";
  EXPECT_TRUE(dav::parseXml(hundred));
  EXPECT_TRUE(dav::parseXml("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xE9</r>").value().Text == "\xC3\xA9");

  const std::string big = "<r>" + std::string(dav::kMaxXmlBody, ' ') + "</r>";
  EXPECT_EQ(dav::parseXml(big).error().status(), 413);
}

// Each case: a document, and the fragment that its root's first child writes.
TEST(DavXmlReader, FragmentsCarryTheNamespacesTheyUseAndRoundTrip) {
  const std::pair<const char*, const char*> cases[] = {
      {"<D:prop xmlns:D=\"DAV:\" xmlns:Z=\"http://z/\"><Z:foo>bar</Z:foo></D:prop>",
       "<Z:foo xmlns:Z=\"http://z/\">bar</Z:foo>"},
      {"<a xmlns=\"http://x/\"><b>t</b></a>", "<b xmlns=\"http://x/\">t</b>"},
      {"<r xmlns:Z=\"z\"><Z:p><foo xmlns=\"http://bar\"/></Z:p></r>",
       "<Z:p xmlns:Z=\"z\"><foo xmlns=\"http://bar\"/></Z:p>"},
      {"<r><p>a<b/>c<d>e</d>f</p></r>", "<p>a<b/>c<d>e</d>f</p>"},
      {"<r><p>\n  <b/>\n</p></r>", "<p>\n  <b/>\n</p>"},
      {"<r><p a=\"1&quot;&lt;&#10;&#9;'\">&amp;&lt;&gt;&#13;\"x</p></r>",
       "<p a=\"1&quot;&lt;&#10;&#9;'\">&amp;&lt;&gt;&#13;\"x</p>"},
      {"<r><p xml:lang=\"en\">hi</p></r>", "<p xml:lang=\"en\">hi</p>"},
      {"<r xmlns:y=\"u\"><p y:a=\"1\"/></r>", "<p xmlns:y=\"u\" y:a=\"1\"/>"},
      {"<r xmlns=\"u\"><p><q xmlns=\"\"/></p></r>", "<p xmlns=\"u\"><q xmlns=\"\"/></p>"},
      {"<r xmlns:a=\"1\"><p><a:q xmlns:a=\"2\"/><a:s/></p></r>",
       "<p><a:q xmlns:a=\"2\"/><a:s xmlns:a=\"1\"/></p>"},
      {"<r><p>&#x10000;\xF0\x9F\x98\x80</p></r>", "<p>\xF0\x90\x80\x80\xF0\x9F\x98\x80</p>"},
      {"<r><p><![CDATA[<x>&]]></p></r>", "<p>&lt;x&gt;&amp;</p>"},
      {"<r><p><!-- note --><?pi x?>v</p></r>", "<p>v</p>"},
      {"<r xmlns:a=\"http://a\" xmlns:b=\"http://b\" xmlns:c=\"http://c\"><a:p><b:q><c:s/></b:q></a:p></r>",
       "<a:p xmlns:a=\"http://a\"><b:q xmlns:b=\"http://b\"><c:s xmlns:c=\"http://c\"/></b:q></a:p>"},
      {"<r xmlns:D=\"DAV:\"><D:owner xmlns:D=\"DAV:\"><D:href>mailto:me</D:href></D:owner></r>",
       "<D:owner xmlns:D=\"DAV:\"><D:href>mailto:me</D:href></D:owner>"},
  };
  for (const auto& [doc, want] : cases) {
    const auto parsed = dav::parseXml(doc);
    ASSERT_TRUE(parsed) << doc << ": " << parsed.error().Cause.Text;
    ASSERT_FALSE(parsed->Children.empty()) << doc;
    const std::string fragment = parsed->Children[0].fragment();
    EXPECT_EQ(fragment, want) << doc;
    // Parsed again on its own, the fragment writes itself unchanged.
    const auto again = dav::parseXml(fragment);
    ASSERT_TRUE(again) << fragment << ": " << again.error().Cause.Text;
    EXPECT_EQ(again->fragment(), fragment);
  }
}

// A body the test gives, in pieces of at most Step bytes; Broken fails the read past Fail bytes.
class StringBody final : public http::RequestBody {
 public:
  StringBody(std::string data, std::optional<std::uint64_t> declared, std::size_t failAt = std::string::npos)
      : data_(std::move(data)), declared_(declared), failAt_(failAt) {}
  [[nodiscard]] std::optional<std::uint64_t> declaredLength() const override { return declared_; }
  [[nodiscard]] bool expectsContinue() const override { return false; }
  [[nodiscard]] std::uint64_t received() const override { return at_; }
  Result<std::size_t> read(std::span<std::byte> out) override {
    if (at_ >= failAt_) return fail("the client went away", ErrorKind::ConnectionLost);
    const std::size_t n = std::min({out.size(), data_.size() - at_, std::size_t{1000}});
    std::memcpy(out.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  std::optional<std::uint64_t> declared_;
  std::size_t failAt_;
  std::size_t at_ = 0;
};

TEST(DavXmlReader, ReadsBodiesWithinTheirBound) {
  EXPECT_EQ(dav::readXmlBody(nullptr).value(), std::nullopt);
  StringBody none("", 0);
  EXPECT_EQ(dav::readXmlBody(&none).value(), std::nullopt);
  StringBody blank(" \r\n\t", std::nullopt);
  EXPECT_EQ(dav::readXmlBody(&blank).value(), std::nullopt);

  const std::string doc = "<D:lockinfo xmlns:D=\"DAV:\">" + std::string(5000, ' ') + "</D:lockinfo>";
  StringBody chunked(doc, std::nullopt);
  const auto read = dav::readXmlBody(&chunked);
  ASSERT_TRUE(read && *read) << read.error().Cause.Text;
  EXPECT_TRUE((*read)->isDav("lockinfo"));

  StringBody declaredLarge("<r/>", dav::kMaxXmlBody + 1);
  EXPECT_EQ(dav::readXmlBody(&declaredLarge).error().status(), 413);
  EXPECT_EQ(declaredLarge.received(), 0u);  // refused before a byte is read

  StringBody chunkedLarge(std::string(dav::kMaxXmlBody + 1, ' '), std::nullopt);
  EXPECT_EQ(dav::readXmlBody(&chunkedLarge).error().status(), 413);
  EXPECT_LE(chunkedLarge.received(), dav::kMaxXmlBody + 16384);

  StringBody broken(doc, doc.size(), 2000);
  const auto lost = dav::readXmlBody(&broken);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().What, XmlBodyError::Fault::Unread);
  EXPECT_EQ(lost.error().status(), 0);
  EXPECT_EQ(lost.error().Cause.Kind, ErrorKind::ConnectionLost);

  StringBody bad("<D:lockinfo>", std::nullopt);
  EXPECT_EQ(dav::readXmlBody(&bad).error().status(), 400);
}

}  // namespace
