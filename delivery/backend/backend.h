// The storage backend contract and the key rule every backend applies.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace morvak::delivery::backend {

// A key or key prefix a backend may be given: 1 to 512 bytes, no empty,
// "." or ".." segment, no reserved segment, only a-z, 0-9, "-" and ".".
Status ValidateKey(std::string_view key);

}  // namespace morvak::delivery::backend
