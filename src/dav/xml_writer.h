#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dav/xml_name.h"

namespace dav {

// Escapes character data for XML text: '&', '<', '>' and CR (as &#13;, which a parser would
// otherwise fold into LF); invalid UTF-8 and characters XML 1.0 cannot carry (C0 controls other
// than tab, LF and CR, U+FFFE, U+FFFF) become U+FFFD.
std::string escapeXmlText(std::string_view text);
// As escapeXmlText, and also '"', tab and LF, so that the value survives in a quoted attribute.
std::string escapeXmlAttribute(std::string_view value);

// Writes one XML document (UTF-8, with its XML declaration) through a callback, in pieces of
// about kFlushSize, so that a long multistatus is streamed and never held whole.
//
// Prefixes: each namespace gets one prefix for the whole document, "D" for DAV:, "ns1", "ns2", ...
// for the others in the order first met. The namespaces given at construction (DAV: always) are
// declared on the root element; another is declared on each element that uses it while no open
// element declares it. No default namespace is ever declared, so that the raw fragments of
// XmlElement::fragment() mean the same inside the document.
//
// A failure of the callback sticks: later calls write nothing and ok() turns false, so that a
// loop over many entries can stop; finish() returns the failure.
class XmlWriter {
 public:
  using Output = std::function<Result<void>(std::string_view)>;
  static constexpr std::size_t kFlushSize = 16 * 1024;

  // Writes nothing yet. rootNamespaces: namespaces besides DAV: to declare on the root.
  explicit XmlWriter(Output out, const std::vector<std::string>& rootNamespaces = {});

  // Opens an element; attributes may follow until content or end().
  void start(const XmlName& name);
  // An attribute in no namespace of the element just started.
  void attribute(std::string_view name, std::string_view value);
  // Escaped character data.
  void text(std::string_view text);
  // A well-formed fragment written as it is (a dead property's or lock owner's XML).
  void raw(std::string_view fragment);
  // Closes the innermost open element; one with no content is written <p:name/>.
  void end();

  // <p:name>text</p:name>, or <p:name/> for empty text.
  void element(const XmlName& name, std::string_view text = {});
  // Shorthands for DAV: names.
  void startDav(std::string_view name) { start(davName(name)); }
  void elementDav(std::string_view name, std::string_view text = {}) { element(davName(name), text); }

  // Hands what is buffered to the callback.
  Result<void> flush();
  // Closes every open element and flushes; call once at the end.
  Result<void> finish();

  [[nodiscard]] bool ok() const { return !failed_; }
  // The prefix the document uses for a namespace (assigning one when it has none yet).
  const std::string& prefixFor(std::string_view ns);

 private:
  struct Open {
    std::string QualifiedName;
    std::vector<std::string> Declared;  // namespaces declared on this element
  };

  void closeStartTag();
  void put(std::string_view piece);
  void maybeFlush();
  [[nodiscard]] bool declaredOpen(const std::string& ns) const;

  Output out_;
  std::string buffer_;
  std::map<std::string, std::string, std::less<>> prefixes_;
  std::vector<std::string> rootNamespaces_;
  std::vector<Open> open_;
  unsigned nextPrefix_ = 1;
  bool started_ = false;      // the XML declaration is out
  bool tagOpen_ = false;      // the innermost start tag awaits its '>'
  bool rootWritten_ = false;
  std::optional<Error> failed_;
};

}  // namespace dav
