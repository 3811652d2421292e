#include "dav/live_properties.h"

#include <algorithm>

namespace dav {

bool isLiveProperty(const XmlName& name) {
  return name.Namespace == kDavNamespace && std::ranges::find(kLiveProperties, name.Name) != kLiveProperties.end();
}

}  // namespace dav
