#pragma once

#include <map>
#include <mutex>
#include <string>

#include "dav/property_store.h"

namespace dav {

// Dead properties in memory, for tests (and lost when the process ends).
class MemoryPropertyStore final : public PropertyStore {
 protected:
  Result<std::vector<DeadProperty>> readAll(const std::string& resource) override;
  Result<bool> hasWithin(const std::string& root) override;
  Result<std::vector<DeadProperty>> readNamed(const std::string& resource,
                                              std::span<const XmlName> names) override;
  Result<PatchOutcome> applyChanges(const std::string& resource, std::span<const PropertyChange> changes) override;
  Result<void> copyProperties(const std::string& from, const std::string& to, CopyDepth depth) override;
  Result<void> moveProperties(const std::string& from, const std::string& to) override;
  Result<void> removeProperties(const std::string& resource) override;

 private:
  using Properties = std::map<XmlName, std::string>;
  std::mutex mutex_;
  std::map<std::string, Properties> resources_;  // by resource key
};

}  // namespace dav
