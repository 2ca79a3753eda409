// The cryptographically secure random source.
#pragma once

#include <cstddef>
#include <string>

#include "platform/error.h"

namespace morvak {

// n bytes from OpenSSL's CSPRNG; a failure of the generator is an Error and
// never a weaker fallback.
Result<std::string> RandomBytes(std::size_t n);

}  // namespace morvak
