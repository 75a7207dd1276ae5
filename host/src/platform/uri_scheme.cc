/*
 * Finds a request header by a linear search that ignores letter case.
 */
#include "platform/uri_scheme.h"

#include <strings.h>

namespace orvel {

const std::string* SchemeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Without the length check, "Content" would match "Content-Type".
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return &value;
    }
  }
  return nullptr;
}

}  // namespace orvel
