// Environment variables of this process set for one test and put back after.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvak::testsupport {

// Sets variables with setenv and, when it goes out of scope, restores each to
// its earlier value (or unsets it), the last set first. Not thread-safe: the
// environment is the process's, so no other thread may read it meanwhile.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets one variable at once.
  ScopedEnv(const std::string& name, const std::string& value) { Set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  void Set(const std::string& name, const std::string& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace morvak::testsupport
