// The storage kind of a failure by name, so the tests of what reads and
// writes a backend compare outcomes with one EXPECT_EQ.
#pragma once

#include <string>

#include "delivery/backend/backend.h"
#include "platform/error.h"

namespace morvak::testsupport {

// "absent", "conflict", ...; "" for a failure that is no storage failure.
inline std::string storageKind(const Error& e) {
  return std::string(delivery::backend::KindName(delivery::backend::ClassOf(e)));
}

}  // namespace morvak::testsupport
