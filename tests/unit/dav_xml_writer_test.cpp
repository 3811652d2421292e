#include "dav/xml_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dav/href.h"
#include "dav/xml_reader.h"

namespace {

constexpr std::string_view kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

// A writer whose output the test collects, piece by piece.
struct Collected {
  std::vector<std::string> Pieces;
  dav::XmlWriter::Output output() {
    return [this](std::string_view s) -> Result<void> {
      Pieces.emplace_back(s);
      return {};
    };
  }
  [[nodiscard]] std::string all() const {
    std::string s;
    for (const auto& p : Pieces) s += p;
    return s;
  }
};

TEST(DavXmlWriter, WritesPrefixesOncePerDocumentAndDeclaresWhereNeeded) {
  Collected out;
  dav::XmlWriter w(out.output(), {"http://root.example/"});
  w.startDav("multistatus");
  w.startDav("response");
  w.elementDav("href", "/dav/a&b");
  w.startDav("propstat");
  w.startDav("prop");
  w.element({"http://z.example/", "color"}, "red <1>");
  w.element({"http://z.example/", "size"});
  w.element({"http://root.example/", "x"});
  w.element({"", "plain"}, "p");
  w.end();
  w.elementDav("status", "HTTP/1.1 200 OK");
  w.end();
  w.end();
  w.startDav("response");
  w.start({"http://z.example/", "again"});
  w.attribute("note", "a\"b");
  w.end();
  ASSERT_TRUE(w.finish());
  EXPECT_EQ(out.all(),
            std::string(kDecl) +
                "<D:multistatus xmlns:D=\"DAV:\" xmlns:ns1=\"http://root.example/\">"
                "<D:response><D:href>/dav/a&amp;b</D:href><D:propstat><D:prop>"
                "<ns2:color xmlns:ns2=\"http://z.example/\">red &lt;1&gt;</ns2:color>"
                "<ns2:size xmlns:ns2=\"http://z.example/\"/><ns1:x/><plain>p</plain></D:prop>"
                "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
                "<D:response><ns2:again xmlns:ns2=\"http://z.example/\" note=\"a&quot;b\"/></D:response>"
                "</D:multistatus>");
  EXPECT_EQ(w.prefixFor("http://z.example/"), "ns2");
  EXPECT_EQ(w.prefixFor("DAV:"), "D");
}

// Dead property values written raw come back out of a parse as they went in, whatever prefixes
// they use, "D" for another namespace included.
TEST(DavXmlWriter, RawFragmentsKeepTheirMeaningInsideTheDocument) {
  const std::string fragments[] = {
      "<Z:p xmlns:Z=\"http://z/\">v<Z:q/></Z:p>",
      "<D:p xmlns:D=\"http://not-dav/\"><D:q/></D:p>",
      "<p xmlns=\"http://bar\"><q>\xF0\x9F\x98\x80</q></p>",
      "<plain xml:lang=\"de\">x</plain>",
  };
  Collected out;
  dav::XmlWriter w(out.output());
  w.startDav("prop");
  for (const auto& f : fragments) w.raw(f);
  w.elementDav("after");
  ASSERT_TRUE(w.finish());
  const auto doc = dav::parseXml(out.all());
  ASSERT_TRUE(doc) << doc.error().Cause.Text;
  ASSERT_EQ(doc->Children.size(), std::size(fragments) + 1);
  for (std::size_t i = 0; i < std::size(fragments); ++i) EXPECT_EQ(doc->Children[i].fragment(), fragments[i]);
  EXPECT_EQ(doc->Children[1].Namespace, "http://not-dav/");
  EXPECT_TRUE(doc->Children.back().isDav("after"));
}

TEST(DavXmlWriter, EscapesWhatXmlCannotCarry) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // in, as text, as attribute
      {"a&b<c>d", "a&amp;b&lt;c&gt;d", "a&amp;b&lt;c&gt;d"},
      {"q\"'", "q\"'", "q&quot;'"},
      {"t\tl\nc\r", "t\tl\nc&#13;", "t&#9;l&#10;c&#13;"},
      {std::string("n\0x\x01\x1f", 5), "n" + fffd + "x" + fffd + fffd, "n" + fffd + "x" + fffd + fffd},
      {"\xC3(", fffd + "(", fffd + "("},                          // cut sequence
      {"\xC0\xAF", fffd + fffd, fffd + fffd},                     // overlong '/'
      {"\xED\xA0\x80", fffd + fffd + fffd, fffd + fffd + fffd},  // a surrogate
      {"\xEF\xBF\xBE", fffd, fffd},                               // U+FFFE
      {"\xC3\xA9\xF0\x90\x80\x80\x7f", "\xC3\xA9\xF0\x90\x80\x80\x7f", "\xC3\xA9\xF0\x90\x80\x80\x7f"},
  };
  for (const auto& [in, text, attribute] : cases) {
    EXPECT_EQ(dav::escapeXmlText(in), text) << in;
    EXPECT_EQ(dav::escapeXmlAttribute(in), attribute) << in;
    // What comes out always parses, and a valid input reads back whole.
    const auto doc = dav::parseXml("<r a=\"" + dav::escapeXmlAttribute(in) + "\">" + dav::escapeXmlText(in) + "</r>");
    ASSERT_TRUE(doc) << in << ": " << doc.error().Cause.Text;
    EXPECT_EQ(doc->Attributes.at(0).Value, doc->Text);
  }
  EXPECT_EQ(dav::parseXml("<r>" + dav::escapeXmlText("a\r\nb\rc") + "</r>").value().Text, "a\r\nb\rc");
}

TEST(DavXmlWriter, StreamsALongMultistatusInBoundedPieces) {
  Collected out;
  std::size_t largest = 0;
  dav::XmlWriter w([&](std::string_view s) -> Result<void> {
    largest = std::max(largest, s.size());
    return out.output()(s);
  });
  w.startDav("multistatus");
  constexpr int kEntries = 10000;
  for (int i = 0; i < kEntries; ++i) {
    w.startDav("response");
    w.elementDav("href", dav::hrefFor("/dav", "/folder/file " + std::to_string(i), false));
    w.end();
  }
  // Pieces went out while entries were still being written.
  EXPECT_GT(out.Pieces.size(), 10u);
  ASSERT_TRUE(w.finish());
  EXPECT_LT(largest, dav::XmlWriter::kFlushSize + 200);
  const std::string all = out.all();
  std::size_t responses = 0;
  for (auto at = all.find("<D:response>"); at != std::string::npos; at = all.find("<D:response>", at + 1)) ++responses;
  EXPECT_EQ(responses, std::size_t{kEntries});
  EXPECT_TRUE(all.ends_with("<D:response><D:href>/dav/folder/file%209999</D:href></D:response></D:multistatus>"));
}

TEST(DavXmlWriter, AFailedOutputSticks) {
  int calls = 0;
  dav::XmlWriter w([&](std::string_view) -> Result<void> {
    ++calls;
    return fail("the client went away", ErrorKind::ConnectionLost);
  });
  w.startDav("multistatus");
  for (int i = 0; i < 5000 && w.ok(); ++i) w.elementDav("response", std::string(100, 'x'));
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(calls, 1);
  const auto finished = w.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().Kind, ErrorKind::ConnectionLost);
  EXPECT_EQ(calls, 1);
}

}  // namespace
