// Whether the long soak loops run: MORVAK_SOAK set, non-empty and not "0".
// Header-only.
#pragma once

#include <cstdlib>
#include <string_view>

namespace morvak::testsupport {

inline bool soak() {
  const char* v = std::getenv("MORVAK_SOAK");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

}  // namespace morvak::testsupport
