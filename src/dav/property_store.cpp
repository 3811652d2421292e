#include "dav/property_store.h"

namespace dav {

namespace {

std::string_view withoutTrailingSlashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool validKey(std::string_view key) { return key.starts_with('/') && (key.size() == 1 || !key.ends_with('/')); }

Error badKey(std::string_view key) {
  return Error("the property store was given \"" + std::string(key) + "\", which is no resource key");
}

}  // namespace

std::string resourceKey(std::string_view folder, std::string_view path) {
  std::string key(withoutTrailingSlashes(folder));
  const std::string_view rest = withoutTrailingSlashes(path);
  if (!rest.empty() && !rest.starts_with('/')) key += '/';
  key += rest;
  if (key.empty()) key = "/";
  return key;
}

bool isWithin(std::string_view key, std::string_view root) {
  if (root == "/") return key.starts_with('/');
  return key.starts_with(root) && (key.size() == root.size() || key[root.size()] == '/');
}

std::string rebase(std::string_view key, std::string_view root, std::string_view to) {
  const std::string_view rest = root == "/" ? key : key.substr(root.size());
  return resourceKey(to, rest);
}

std::size_t propertyBytes(const XmlName& name, std::string_view fragment) {
  return name.Namespace.size() + name.Name.size() + fragment.size();
}

Result<std::vector<DeadProperty>> PropertyStore::all(std::string_view resource) {
  if (!validKey(resource)) return fail(badKey(resource));
  return readAll(std::string(resource));
}

Result<std::vector<DeadProperty>> PropertyStore::named(std::string_view resource,
                                                       std::span<const XmlName> names) {
  if (!validKey(resource)) return fail(badKey(resource));
  return readNamed(std::string(resource), names);
}

Result<PatchOutcome> PropertyStore::apply(std::string_view resource, std::span<const PropertyChange> changes) {
  if (!validKey(resource)) return fail(badKey(resource));
  return applyChanges(std::string(resource), changes);
}

Result<void> PropertyStore::copy(std::string_view from, std::string_view to, CopyDepth depth) {
  if (!validKey(from)) return fail(badKey(from));
  if (!validKey(to)) return fail(badKey(to));
  if (depth == CopyDepth::Subtree && isWithin(to, from)) {
    return fail("the properties of " + std::string(from) + " cannot be copied into itself");
  }
  return copyProperties(std::string(from), std::string(to), depth);
}

Result<void> PropertyStore::move(std::string_view from, std::string_view to) {
  if (!validKey(from)) return fail(badKey(from));
  if (!validKey(to)) return fail(badKey(to));
  if (from == to) return {};
  if (isWithin(to, from)) return fail("the properties of " + std::string(from) + " cannot be moved into itself");
  return moveProperties(std::string(from), std::string(to));
}

Result<bool> PropertyStore::anyWithin(std::string_view root) {
  if (!validKey(root)) return fail(badKey(root));
  return hasWithin(std::string(root));
}

Result<void> PropertyStore::remove(std::string_view resource) {
  if (!validKey(resource)) return fail(badKey(resource));
  return removeProperties(std::string(resource));
}

}  // namespace dav
