#include "dav/xml_writer.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"

namespace dav {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
constexpr std::string_view kDavPrefix = "D";

bool xmlChar(char32_t c) {
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
  return c != 0xFFFE && c != 0xFFFF;
}

std::string escape(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;
        case '"': out += attribute ? "&quot;" : "\""; break;
        case '\t': out += attribute ? "&#9;" : "\t"; break;
        case '\n': out += attribute ? "&#10;" : "\n"; break;
        default:
          if (xmlChar(c)) {
            out += static_cast<char>(c);
          } else {
            out += kReplacement;
          }
      }
      ++i;
      continue;
    }
    const auto d = utf8::decode(text, i);
    if (d.Length == 0 || !xmlChar(d.CodePoint)) {
      out += kReplacement;
      i += std::max<std::size_t>(d.Length, 1);
      continue;
    }
    out.append(text.substr(i, d.Length));
    i += d.Length;
  }
  return out;
}

}  // namespace

std::string escapeXmlText(std::string_view text) { return escape(text, false); }
std::string escapeXmlAttribute(std::string_view value) { return escape(value, true); }

XmlWriter::XmlWriter(Output out, const std::vector<std::string>& rootNamespaces) : out_(std::move(out)) {
  prefixes_.emplace(std::string(kDavNamespace), std::string(kDavPrefix));
  rootNamespaces_.emplace_back(kDavNamespace);
  for (const auto& ns : rootNamespaces) {
    if (ns.empty() || std::find(rootNamespaces_.begin(), rootNamespaces_.end(), ns) != rootNamespaces_.end()) continue;
    rootNamespaces_.push_back(ns);
  }
}

const std::string& XmlWriter::prefixFor(std::string_view ns) {
  if (auto it = prefixes_.find(ns); it != prefixes_.end()) return it->second;
  return prefixes_.emplace(std::string(ns), "ns" + std::to_string(nextPrefix_++)).first->second;
}

bool XmlWriter::declaredOpen(const std::string& ns) const {
  return std::any_of(open_.begin(), open_.end(), [&](const Open& o) {
    return std::find(o.Declared.begin(), o.Declared.end(), ns) != o.Declared.end();
  });
}

void XmlWriter::put(std::string_view piece) {
  if (failed_) return;
  if (!started_) {
    started_ = true;
    buffer_ += kDeclaration;
  }
  buffer_ += piece;
}

void XmlWriter::maybeFlush() {
  if (buffer_.size() >= kFlushSize) (void)flush();
}

void XmlWriter::closeStartTag() {
  if (!tagOpen_) return;
  tagOpen_ = false;
  put(">");
}

void XmlWriter::start(const XmlName& name) {
  closeStartTag();
  Open open;
  if (!name.Namespace.empty()) open.QualifiedName = prefixFor(name.Namespace) + ":";
  open.QualifiedName += name.Name;
  put("<");
  put(open.QualifiedName);
  const auto declare = [&](const std::string& ns) {
    put(" xmlns:");
    put(prefixFor(ns));
    put("=\"");
    put(escapeXmlAttribute(ns));
    put("\"");
    open.Declared.push_back(ns);
  };
  if (!rootWritten_) {
    rootWritten_ = true;
    for (const auto& ns : rootNamespaces_) declare(ns);
  }
  if (!name.Namespace.empty() && !declaredOpen(name.Namespace) &&
      std::find(open.Declared.begin(), open.Declared.end(), name.Namespace) == open.Declared.end()) {
    declare(name.Namespace);
  }
  open_.push_back(std::move(open));
  tagOpen_ = true;
}

void XmlWriter::attribute(std::string_view name, std::string_view value) {
  if (!tagOpen_) return;
  put(" ");
  put(name);
  put("=\"");
  put(escapeXmlAttribute(value));
  put("\"");
}

void XmlWriter::text(std::string_view text) {
  if (text.empty()) return;
  closeStartTag();
  put(escapeXmlText(text));
  maybeFlush();
}

void XmlWriter::raw(std::string_view fragment) {
  if (fragment.empty()) return;
  closeStartTag();
  put(fragment);
  maybeFlush();
}

void XmlWriter::end() {
  if (open_.empty()) return;
  if (tagOpen_) {
    tagOpen_ = false;
    put("/>");
  } else {
    put("</");
    put(open_.back().QualifiedName);
    put(">");
  }
  open_.pop_back();
  maybeFlush();
}

void XmlWriter::element(const XmlName& name, std::string_view text) {
  start(name);
  this->text(text);
  end();
}

Result<void> XmlWriter::flush() {
  if (failed_) return fail(*failed_);
  if (buffer_.empty()) return {};
  auto sent = out_(buffer_);
  buffer_.clear();
  if (!sent) {
    failed_ = sent.error();
    return fail(*failed_);
  }
  return {};
}

Result<void> XmlWriter::finish() {
  while (!open_.empty()) end();
  return flush();
}

}  // namespace dav
