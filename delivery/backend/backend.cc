#include "delivery/backend/backend.h"

#include "platform/format.h"

namespace morvak::delivery::backend {

Status ValidateKey(std::string_view key) { return Failf("not yet %s", key); }

}  // namespace morvak::delivery::backend
