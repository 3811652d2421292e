#include "dav/xml_reader.h"

#include <expat.h>

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

#include "dav/xml_writer.h"

namespace dav {
namespace {

// Separates URI, local name and prefix in expat's names; a character XML 1.0 cannot carry, not
// even as a character reference, so no namespace URI holds it.
constexpr char kSeparator = '\x01';
constexpr std::string_view kXmlPrefix = "xml";

struct ParserDeleter {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserDeleter>;

struct QualifiedName {
  std::string Namespace;
  std::string Name;
  std::string Prefix;
};

// "uri\1local\1prefix", "uri\1local" (a default namespace) or "local" (none).
QualifiedName splitName(std::string_view expanded) {
  QualifiedName q;
  const auto first = expanded.find(kSeparator);
  if (first == std::string_view::npos) {
    q.Name = expanded;
    return q;
  }
  q.Namespace = expanded.substr(0, first);
  const auto rest = expanded.substr(first + 1);
  const auto second = rest.find(kSeparator);
  q.Name = rest.substr(0, second);
  if (second != std::string_view::npos) q.Prefix = rest.substr(second + 1);
  return q;
}

class TreeBuilder {
 public:
  explicit TreeBuilder(XML_Parser parser) : parser_(parser) {}

  void declare(const XML_Char* prefix, const XML_Char* uri) {
    pending_.push_back({prefix ? prefix : "", uri ? uri : ""});
  }

  void start(const XML_Char* name, const XML_Char** attributes) {
    if (stack_.size() >= kMaxXmlDepth) return refuse("the XML body nests elements deeper than 100 levels");
    if (++elements_ > kMaxXmlElements) return refuse("the XML body has more than 20000 elements");
    XmlElement element;
    auto q = splitName(name);
    element.Namespace = std::move(q.Namespace);
    element.Name = std::move(q.Name);
    element.Prefix = std::move(q.Prefix);
    element.Declarations = std::move(pending_);
    pending_.clear();
    for (const XML_Char** a = attributes; a[0] != nullptr; a += 2) {
      auto aq = splitName(a[0]);
      element.Attributes.push_back({{std::move(aq.Namespace), std::move(aq.Name)}, std::move(aq.Prefix), a[1]});
    }
    if (stack_.empty()) {
      root_ = std::move(element);
      stack_.push_back(&*root_);
      return;
    }
    XmlElement& parent = *stack_.back();
    parent.ChildOffsets.push_back(parent.Text.size());
    parent.Children.push_back(std::move(element));
    stack_.push_back(&parent.Children.back());
  }

  void end() {
    if (!stack_.empty()) stack_.pop_back();
  }

  void text(const XML_Char* s, int length) {
    if (!stack_.empty()) stack_.back()->Text.append(s, static_cast<std::size_t>(length));
  }

  void refuse(std::string why) {
    if (refusal_.empty()) refusal_ = std::move(why);
    XML_StopParser(parser_, XML_FALSE);
  }

  [[nodiscard]] const std::string& refusal() const { return refusal_; }
  std::optional<XmlElement>& root() { return root_; }

 private:
  XML_Parser parser_;
  std::optional<XmlElement> root_;
  std::vector<XmlElement*> stack_;  // root to innermost; only the innermost's children grow
  std::vector<XmlNamespaceDeclaration> pending_;
  std::size_t elements_ = 0;
  std::string refusal_;
};

TreeBuilder& builder(void* data) { return *static_cast<TreeBuilder*>(data); }

XmlBodyError malformed(std::string text) { return {XmlBodyError::Fault::Malformed, Error(std::move(text))}; }

std::optional<std::string_view> boundUri(const std::vector<XmlNamespaceDeclaration>& scope, std::string_view prefix) {
  for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
    if (it->Prefix == prefix) return it->Uri;
  }
  return std::nullopt;
}

void writeDeclaration(std::string& out, std::string_view prefix, std::string_view uri) {
  out += " xmlns";
  if (!prefix.empty()) {
    out += ':';
    out += prefix;
  }
  out += "=\"";
  out += escapeXmlAttribute(uri);
  out += '"';
}

void appendQualified(std::string& out, std::string_view prefix, std::string_view name) {
  if (!prefix.empty()) {
    out += prefix;
    out += ':';
  }
  out += name;
}

// scope: the bindings in force inside the fragment so far (none outside it: no default namespace).
void writeElement(const XmlElement& e, std::vector<XmlNamespaceDeclaration>& scope, std::string& out) {
  const std::size_t mark = scope.size();
  const auto need = [&](std::string_view prefix, std::string_view uri) {
    if (prefix == kXmlPrefix) return;
    const auto bound = boundUri(scope, prefix);
    if (bound.value_or(std::string_view()) == uri) return;
    writeDeclaration(out, prefix, uri);
    scope.push_back({std::string(prefix), std::string(uri)});
  };
  out += '<';
  appendQualified(out, e.Prefix, e.Name);
  for (const auto& d : e.Declarations) {
    if (d.Prefix == kXmlPrefix) continue;
    writeDeclaration(out, d.Prefix, d.Uri);
    scope.push_back(d);
  }
  need(e.Prefix, e.Namespace);
  for (const auto& a : e.Attributes) {
    if (!a.Prefix.empty()) need(a.Prefix, a.Name.Namespace);
  }
  for (const auto& a : e.Attributes) {
    out += ' ';
    appendQualified(out, a.Prefix, a.Name.Name);
    out += "=\"";
    out += escapeXmlAttribute(a.Value);
    out += '"';
  }
  if (e.Children.empty() && e.Text.empty()) {
    out += "/>";
  } else {
    out += '>';
    std::size_t at = 0;
    for (std::size_t i = 0; i < e.Children.size(); ++i) {
      const std::size_t offset = i < e.ChildOffsets.size() ? e.ChildOffsets[i] : at;
      out += escapeXmlText(std::string_view(e.Text).substr(at, offset - at));
      at = offset;
      writeElement(e.Children[i], scope, out);
    }
    out += escapeXmlText(std::string_view(e.Text).substr(at));
    out += "</";
    appendQualified(out, e.Prefix, e.Name);
    out += '>';
  }
  scope.resize(mark);
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool blank(std::string_view text) {
  for (char c : text) {
    if (!isXmlSpace(c)) return false;
  }
  return true;
}

}  // namespace

const XmlElement* XmlElement::child(std::string_view ns, std::string_view name) const {
  for (const auto& c : Children) {
    if (c.is(ns, name)) return &c;
  }
  return nullptr;
}

bool XmlElement::textIsBlank() const { return blank(Text); }

std::string XmlElement::fragment() const {
  std::string out;
  std::vector<XmlNamespaceDeclaration> scope;
  writeElement(*this, scope, out);
  return out;
}

int XmlBodyError::status() const {
  switch (What) {
    case Fault::Malformed: return 400;
    case Fault::TooLarge: return 413;
    case Fault::Unread: return 0;
  }
  return 400;
}

XmlResult<XmlElement> parseXml(std::string_view document) {
  if (document.size() > kMaxXmlBody) {
    return std::unexpected(XmlBodyError{XmlBodyError::Fault::TooLarge, Error("the XML body is larger than 1 MiB")});
  }
  ParserPtr parser(XML_ParserCreateNS(nullptr, kSeparator));
  if (!parser) return std::unexpected(malformed("the XML parser could not be created"));
  XML_Parser p = parser.get();
  TreeBuilder tree(p);
  XML_SetUserData(p, &tree);
  XML_SetReturnNSTriplet(p, XML_TRUE);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetNamespaceDeclHandler(
      p, [](void* d, const XML_Char* prefix, const XML_Char* uri) { builder(d).declare(prefix, uri); }, nullptr);
  XML_SetElementHandler(
      p, [](void* d, const XML_Char* name, const XML_Char** attributes) { builder(d).start(name, attributes); },
      [](void* d, const XML_Char*) { builder(d).end(); });
  XML_SetCharacterDataHandler(p, [](void* d, const XML_Char* s, int length) { builder(d).text(s, length); });
  // A DOCTYPE is where entities are declared (and where external ones are named): none is taken.
  XML_SetStartDoctypeDeclHandler(p, [](void* d, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    builder(d).refuse("the XML body has a DOCTYPE, which is not accepted");
  });
  XML_SetEntityDeclHandler(p, [](void* d, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*) {
    builder(d).refuse("the XML body declares an entity, which is not accepted");
  });
  XML_SetExternalEntityRefHandler(p, [](XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*,
                                        const XML_Char*) { return static_cast<int>(XML_STATUS_ERROR); });

  const auto status = XML_Parse(p, document.data(), static_cast<int>(document.size()), XML_TRUE);
  if (!tree.refusal().empty()) return std::unexpected(malformed(tree.refusal()));
  if (status != XML_STATUS_OK) {
    std::string text = "the XML body is not well-formed: ";
    text += XML_ErrorString(XML_GetErrorCode(p));
    text += " at line " + std::to_string(XML_GetCurrentLineNumber(p)) + ", column " +
            std::to_string(XML_GetCurrentColumnNumber(p));
    return std::unexpected(malformed(std::move(text)));
  }
  if (!tree.root()) return std::unexpected(malformed("the XML body has no element"));
  return std::move(*tree.root());
}

XmlResult<std::optional<XmlElement>> readXmlBody(http::RequestBody* body) {
  if (body == nullptr) return std::nullopt;
  const auto declared = body->declaredLength();
  if (declared && *declared == 0) return std::nullopt;
  const auto tooLarge = [] {
    return std::unexpected(XmlBodyError{XmlBodyError::Fault::TooLarge, Error("the XML body is larger than 1 MiB")});
  };
  if (declared && *declared > kMaxXmlBody) return tooLarge();
  std::string document;
  std::array<std::byte, 16384> chunk;
  for (;;) {
    auto n = body->read(chunk);
    if (!n) {
      return std::unexpected(XmlBodyError{XmlBodyError::Fault::Unread, n.error().wrap("the request body could not be read")});
    }
    if (*n == 0) break;
    if (document.size() + *n > kMaxXmlBody) return tooLarge();
    document.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
  if (blank(document)) return std::nullopt;
  auto parsed = parseXml(document);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::optional<XmlElement>(std::move(*parsed));
}

}  // namespace dav
