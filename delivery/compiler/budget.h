// The work budget of one compilation: every product of the derivation is
// charged at its canonical size as it is built, so a small change cannot
// expand into unbounded work before the plan's own bound is ever reached.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/json/canonical.h"
#include "platform/error.h"
#include "platform/format.h"

namespace morvak::delivery {

class planExpansionBudget {
 public:
  explicit planExpansionBudget(std::int64_t limit) : limit_(limit), remaining_(limit) {}

  std::int64_t limit() const { return limit_; }
  std::int64_t remaining() const { return remaining_; }

  // Charges count copies of value at its canonical length. The value is
  // counted at the allowance, never encoded, so a refusal costs at most what
  // remains. The refusal quotes the limit, not what remains.
  template <class T>
  Status consume(std::string_view label, const T& value, std::int64_t count = 1) {
    if (count < 1 || count > remaining_) return refuse(label);
    const std::int64_t allowance = remaining_ / count;
    auto size = canonicalJSONSize(value, allowance);
    if (!size || *size > allowance) return refuse(label);
    remaining_ -= count * *size;
    return {};
  }

  // One impact reason: its quoted length plus 16, without validation.
  Status consumeReason(std::string_view reason);

 private:
  Status refuse(std::string_view label) const;

  std::int64_t limit_;
  std::int64_t remaining_;
};

inline planExpansionBudget newPlanExpansionBudget(std::int64_t limit) { return planExpansionBudget(limit); }

}  // namespace morvak::delivery
