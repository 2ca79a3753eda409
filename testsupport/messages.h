// The message of a failed Status or Result, or "" on success, so tests can
// compare outcomes with one EXPECT_EQ.
#pragma once

#include <string>

#include "platform/error.h"

namespace morvak::testsupport {

inline std::string messageOf(const Status& s) { return s ? std::string() : s.error().message(); }

template <class T>
std::string messageOf(const Result<T>& r) {
  return r ? std::string() : r.error().message();
}

}  // namespace morvak::testsupport
