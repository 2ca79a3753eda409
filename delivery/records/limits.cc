/*
 * Checks that a document's size or each limit of a policy lies between 1 and its ceiling, both
 * ends included.
 */
#include "delivery/records/limits.h"

#include <string_view>

#include "platform/format.h"

namespace morvak::delivery {

Status CheckDocumentSize(const char* what, std::int64_t size, std::int64_t max) {
  if (size < 1 || size > max) return Failf("%s size %d is outside 1..%d bytes", what, size, max);
  return {};
}

Status CheckDocumentBound(const char* what, std::int64_t size, std::int64_t max) {
  if (size < 1 || size > max) return Failf("%s is empty or exceeds %d bytes", what, max);
  return {};
}

Status validateLimits(const Limits& limits) {
  for (const LimitRow& row : kLimitRows) {
    // The row's member pointer selects the field, so a limit left at its default 0 is refused.
    const std::int64_t value = limits.*row.member;
    if (value < 1 || value > row.ceiling) {
      return Failf("delivery policy %s %d is outside 1..%d", row.name, value, row.ceiling);
    }
  }
  return {};
}

MORVAK_JSON_INSTANTIATE(Limits)

}  // namespace morvak::delivery
