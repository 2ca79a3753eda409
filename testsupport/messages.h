// The message of a failed Status or Result, or "" on success, and the
// storage kind of a failure by name, so tests can compare outcomes with one
// EXPECT_EQ.
#pragma once

#include <string>

#include "delivery/backend/backend.h"
#include "platform/error.h"

namespace morvak::testsupport {

inline std::string messageOf(const Status& s) { return s ? std::string() : s.error().message(); }

template <class T>
std::string messageOf(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

// "absent", "conflict", ...; "" for a failure that is no storage failure.
inline std::string storageKind(const Error& e) {
  return std::string(delivery::backend::KindName(delivery::backend::ClassOf(e)));
}

}  // namespace morvak::testsupport
