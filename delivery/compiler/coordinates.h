// The debt step, beside the coordinate proposals (Compiler members,
// coordinates.cc): each prior debt item's disposition.
#pragma once


#include "delivery/compiler/derive.h"
#include "platform/error.h"

namespace morvak::delivery {

// Each prior debt item with the planned stages that resolve it.
Result<json::List<DebtDisposition>> deriveDebt(const json::List<DebtItem>& debt, const DebtResolutionMap& resolutions);

}  // namespace morvak::delivery
