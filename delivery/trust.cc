/*
 * Validation of either record type fails with the same error, whatever its contents.
 */
#include "delivery/trust.h"

#include "platform/format.h"

namespace morvak::delivery {

Status TrustBundle::validateRecord() const { return Failf("not yet"); }
Status TrustTransition::validateRecord() const { return Failf("not yet"); }

}  // namespace morvak::delivery
