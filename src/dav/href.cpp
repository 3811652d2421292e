#include "dav/href.h"

#include <cctype>
#include <utility>

#include "http/url.h"

namespace dav {
namespace {

std::unexpected<HrefError> refuse(HrefError::Fault fault, std::string text) {
  return std::unexpected(HrefError{fault, Error(std::move(text))});
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool schemeChar(char c, bool first) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalpha(u)) return true;
  return !first && (std::isdigit(u) || c == '+' || c == '-' || c == '.');
}

// The authority without the scheme's default port, in lower case.
std::string normalAuthority(std::string_view authority, std::string_view scheme) {
  std::string a = lower(authority);
  const std::string_view port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!port.empty() && a.size() > port.size() && a.ends_with(port)) a.resize(a.size() - port.size());
  return a;
}

std::string_view withoutTrailingSlash(std::string_view prefix) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return prefix;
}

}  // namespace

std::string encodeHref(std::string_view path) { return http::escapeQueryValue(path); }

std::string hrefFor(std::string_view prefix, std::string_view path, bool collection) {
  std::string out(withoutTrailingSlash(prefix));
  if (path.empty() || path.front() != '/') out += '/';
  out += encodeHref(path);
  if (collection && out.back() != '/') out += '/';
  return out;
}

std::optional<std::string> pathUnder(std::string_view prefix, std::string_view path) {
  prefix = withoutTrailingSlash(prefix);
  if (!path.starts_with(prefix)) return std::nullopt;
  const auto rest = path.substr(prefix.size());
  if (rest.empty()) return std::string("/");
  if (rest.front() != '/') return std::nullopt;
  return std::string(rest);
}

std::expected<std::string, HrefError> resolveHref(std::string_view uri, std::string_view host, std::string_view prefix) {
  using Fault = HrefError::Fault;
  if (uri.empty()) return refuse(Fault::Malformed, "the URI is empty");
  std::string_view path;
  if (uri.front() == '/') {
    if (uri.starts_with("//")) return refuse(Fault::Malformed, "the URI names a host without a scheme");
    path = uri;
  } else {
    std::size_t colon = 0;
    while (colon < uri.size() && schemeChar(uri[colon], colon == 0)) ++colon;
    if (colon == 0 || colon >= uri.size() || uri[colon] != ':') {
      return refuse(Fault::Malformed, "the URI is neither absolute nor an absolute path");
    }
    const std::string scheme = lower(uri.substr(0, colon));
    const auto rest = uri.substr(colon + 1);
    if (!rest.starts_with("//")) return refuse(Fault::Malformed, "the URI has no authority");
    const auto afterSlashes = rest.substr(2);
    const auto authorityEnd = afterSlashes.find_first_of("/?#");
    const auto authority = afterSlashes.substr(0, authorityEnd);
    if (authority.empty()) return refuse(Fault::Malformed, "the URI has an empty host");
    if (authority.find('@') != std::string_view::npos) return refuse(Fault::Malformed, "the URI holds user information");
    if (scheme != "http" && scheme != "https") return refuse(Fault::Elsewhere, "the URI's scheme is not HTTP");
    if (normalAuthority(authority, scheme) != normalAuthority(host, scheme)) {
      return refuse(Fault::Elsewhere, "the URI names another server");
    }
    path = authorityEnd == std::string_view::npos ? std::string_view("/") : afterSlashes.substr(authorityEnd);
  }
  if (path.find_first_of("?#") != std::string_view::npos) {
    return refuse(Fault::Malformed, "the URI has a query or a fragment");
  }
  const auto decoded = http::unescape(path, false);
  if (!decoded) return refuse(Fault::Malformed, "the URI has a malformed %-escape");
  if (decoded->find('\0') != std::string::npos) return refuse(Fault::Malformed, "the URI holds a NUL byte");
  if (path.empty() || path.front() != '/') return refuse(Fault::Malformed, "the URI's path is not absolute");
  auto under = pathUnder(prefix, http::cleanPath(*decoded));
  if (!under) return refuse(Fault::Elsewhere, "the URI is outside " + std::string(withoutTrailingSlash(prefix)) + "/");
  return std::move(*under);
}

}  // namespace dav
