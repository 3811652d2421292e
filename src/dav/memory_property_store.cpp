#include "dav/memory_property_store.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

namespace dav {

namespace {

std::size_t bytesOf(const std::map<XmlName, std::string>& properties) {
  std::size_t bytes = 0;
  for (const auto& [name, fragment] : properties) bytes += propertyBytes(name, fragment);
  return bytes;
}

}  // namespace

Result<std::vector<DeadProperty>> MemoryPropertyStore::readAll(const std::string& resource) {
  const std::scoped_lock lock(mutex_);
  std::vector<DeadProperty> found;
  if (const auto it = resources_.find(resource); it != resources_.end()) {
    for (const auto& [name, fragment] : it->second) found.push_back({name, fragment});
  }
  return found;
}

Result<std::vector<DeadProperty>> MemoryPropertyStore::readNamed(const std::string& resource,
                                                                 std::span<const XmlName> names) {
  const std::scoped_lock lock(mutex_);
  std::vector<DeadProperty> found;
  const auto it = resources_.find(resource);
  if (it == resources_.end()) return found;
  for (const XmlName& name : names) {
    if (const auto p = it->second.find(name); p != it->second.end()) found.push_back({name, p->second});
  }
  return found;
}

Result<PatchOutcome> MemoryPropertyStore::applyChanges(const std::string& resource,
                                                       std::span<const PropertyChange> changes) {
  const std::scoped_lock lock(mutex_);
  Properties& current = resources_[resource];
  Properties changed = current;
  for (const PropertyChange& change : changes) {
    if (change.What == PropertyChange::Action::Set) {
      changed[change.Name] = change.Fragment;
    } else {
      changed.erase(change.Name);
    }
  }
  const std::size_t after = bytesOf(changed);
  if (after > kMaxBytesPerResource && after > bytesOf(current)) {
    if (current.empty()) resources_.erase(resource);
    return PatchOutcome::TooLarge;
  }
  if (changed.empty()) {
    resources_.erase(resource);
  } else {
    current = std::move(changed);
  }
  return PatchOutcome::Applied;
}

Result<void> MemoryPropertyStore::copyProperties(const std::string& from, const std::string& to, CopyDepth depth) {
  const std::scoped_lock lock(mutex_);
  std::vector<std::pair<std::string, Properties>> copies;
  for (const auto& [key, properties] : resources_) {
    if (key == from || (depth == CopyDepth::Subtree && isWithin(key, from))) {
      copies.emplace_back(rebase(key, from, to), properties);
    }
  }
  std::erase_if(resources_, [&](const auto& entry) { return isWithin(entry.first, to); });
  for (auto& [key, properties] : copies) resources_[key] = std::move(properties);
  return {};
}

Result<void> MemoryPropertyStore::moveProperties(const std::string& from, const std::string& to) {
  const std::scoped_lock lock(mutex_);
  std::vector<std::pair<std::string, Properties>> moved;
  for (auto it = resources_.begin(); it != resources_.end();) {
    if (isWithin(it->first, from)) {
      moved.emplace_back(it->first, std::move(it->second));
      it = resources_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(resources_, [&](const auto& entry) { return isWithin(entry.first, to); });
  for (auto& [key, properties] : moved) resources_[rebase(key, from, to)] = std::move(properties);
  return {};
}

Result<bool> MemoryPropertyStore::hasWithin(const std::string& root) {
  const std::scoped_lock lock(mutex_);
  return std::any_of(resources_.begin(), resources_.end(),
                     [&](const auto& entry) { return !entry.second.empty() && isWithin(entry.first, root); });
}

Result<void> MemoryPropertyStore::removeProperties(const std::string& resource) {
  const std::scoped_lock lock(mutex_);
  std::erase_if(resources_, [&](const auto& entry) { return isWithin(entry.first, resource); });
  return {};
}

}  // namespace dav
