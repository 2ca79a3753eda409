// The Markdown review view of a delivery plan, written within a byte limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "delivery/compiler/plan.h"
#include "delivery/records/record.h"
#include "platform/error.h"

namespace morvak::delivery {

// The view of plan, whose record identity is given; refused, never cut
// short, when it would pass limit bytes.
Result<std::string> RenderMarkdown(std::string_view identity, std::int64_t limit, const Plan& plan);
// The same view, given the encoding EncodeRecord has just made of this very
// plan: its identity is taken from that encoding instead of being proven by
// encoding the plan again.
Result<std::string> RenderEncodedMarkdown(const EncodedRecord& encoded, std::int64_t limit, const Plan& plan);

}  // namespace morvak::delivery
