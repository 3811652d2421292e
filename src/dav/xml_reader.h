#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dav/xml_name.h"
#include "http/request_body.h"

namespace dav {

// The most bytes of an XML request body read; a longer body is refused (413).
inline constexpr std::size_t kMaxXmlBody = 1024 * 1024;
// The deepest nesting of elements taken (the root is depth 1); deeper is malformed.
inline constexpr std::size_t kMaxXmlDepth = 100;
// The most elements in one document; more is malformed (bounds the tree's memory).
inline constexpr std::size_t kMaxXmlElements = 20000;

struct XmlAttribute {
  XmlName Name;         // an unprefixed attribute has no namespace
  std::string Prefix;   // as written; empty when none
  std::string Value;
};

// A namespace declaration as written on an element: xmlns="..." has an empty Prefix; xmlns=""
// (the default namespace undeclared) an empty Uri.
struct XmlNamespaceDeclaration {
  std::string Prefix;
  std::string Uri;
};

// One element of a parsed document, with what it holds.
struct XmlElement {
  std::string Namespace;  // the URI; empty: no namespace
  std::string Name;       // the local name
  std::vector<XmlAttribute> Attributes;
  std::vector<XmlElement> Children;
  // All character data directly inside this element (not its children's), in order, whitespace
  // kept, entities and character references resolved, CDATA as text.
  std::string Text;

  // What fragment() needs to write the element back as it came: the prefix it was written with,
  // the declarations written on it, and for each child the offset in Text where it stands.
  std::string Prefix;
  std::vector<XmlNamespaceDeclaration> Declarations;
  std::vector<std::size_t> ChildOffsets;

  [[nodiscard]] bool is(std::string_view ns, std::string_view name) const {
    return Namespace == ns && Name == name;
  }
  [[nodiscard]] bool isDav(std::string_view name) const { return is(kDavNamespace, name); }
  [[nodiscard]] XmlName name() const { return {Namespace, Name}; }
  // The first child of that name; null when there is none.
  [[nodiscard]] const XmlElement* child(std::string_view ns, std::string_view name) const;
  // True when Text holds nothing but XML white space (blank, tab, CR, LF).
  [[nodiscard]] bool textIsBlank() const;

  // The element as a standalone XML fragment (no XML declaration): its prefixes as written, the
  // declarations written on it and inside it kept, and each namespace it or its content uses
  // that was declared on an ancestor declared where first used, so that it means the same
  // wherever it is embedded. An element in no namespace gets no xmlns="" unless it sits in an
  // element of a default namespace inside the fragment; embed fragments only where no default
  // namespace is in force (XmlWriter declares none). Comments and processing instructions are
  // not kept. Text is escaped as XmlWriter escapes it.
  [[nodiscard]] std::string fragment() const;
};

// Why an XML body was refused, and the status that says so.
struct XmlBodyError {
  enum class Fault {
    Malformed,  // not well-formed, bad namespace use, a DOCTYPE or entity declaration, too deep: 400
    TooLarge,   // longer than kMaxXmlBody: 413
    Unread,     // the body could not be read (client gone, stalled, broken framing): no reply
  };
  Fault What = Fault::Malformed;
  Error Cause;

  // 400 or 413; 0 for Unread (the connection is lost, nothing more is sent).
  [[nodiscard]] int status() const;
};

template <class T>
using XmlResult = std::expected<T, XmlBodyError>;

// Parses one whole XML document with expat, namespace-aware. Refused as Malformed: anything not
// well-formed, an undeclared prefix, a prefix undeclared (xmlns:a=""), a DOCTYPE (so no entity
// declarations, no external entities and no entity expansion at all), nesting deeper than
// kMaxXmlDepth, more than kMaxXmlElements elements, and a document longer than kMaxXmlBody
// (TooLarge). Any encoding expat knows (UTF-8, UTF-16, ISO-8859-1, US-ASCII); the tree is UTF-8.
XmlResult<XmlElement> parseXml(std::string_view document);

// Reads a request body (at most kMaxXmlBody bytes; the declared length is checked before reading)
// and parses it. None when there is no body or it is empty (body null, length 0, or only white
// space), which PROPFIND reads as allprop and LOCK as a refresh.
XmlResult<std::optional<XmlElement>> readXmlBody(http::RequestBody* body);

}  // namespace dav
