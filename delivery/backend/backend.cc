#include "delivery/backend/backend.h"

#include <cstddef>

#include "platform/format.h"

namespace morvak::delivery::backend {
namespace {

constexpr std::size_t kMaxKeyBytes = 512;

bool portable(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The local backend keeps a key's versions and its temporary files in
// directories of these names, so no key may name them.
bool reserved(std::string_view segment) { return segment == ".morvak-versions" || segment == ".morvak-tmp"; }

}  // namespace

Status ValidateKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyBytes) {
    return Failf("backend key length %d is outside 1..%d bytes", key.size(), kMaxKeyBytes);
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = key.find('/', start);
    const std::string_view segment = key.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return Failf("backend key %q contains an unsafe segment", key);
    }
    if (reserved(segment)) return Failf("backend key %q contains a reserved segment", key);
    for (char c : segment) {
      if (!portable(c)) return Failf("backend key %q contains a non-portable character", key);
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

}  // namespace morvak::delivery::backend
