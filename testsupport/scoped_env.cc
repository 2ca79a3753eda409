/*
 * Saves a variable's earlier state before overwriting it, then undoes the changes in reverse when
 * the object is destroyed.
 */
#include "testsupport/scoped_env.h"

#include <cstdlib>

namespace morvak::testsupport {

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  // Backwards matters when a name was set twice: unset, "1", "2" goes back to "1" and then to
  // unset.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

}  // namespace morvak::testsupport
