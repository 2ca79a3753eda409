// The environment an invocation runs with, handed to run by the program's
// entry as a value, so verbs that read or remove variables can be run over a
// made-up environment. Beside it, the time of day the invocation reads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/error.h"

namespace morvak::cli {

class Environment {
 public:
  // No variables at all.
  Environment() = default;
  // Exactly these "NAME=value" entries, in this order.
  explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  // A copy of this process's environment; Unset then removes the variable
  // from the process as well, so nothing started later inherits it.
  static Environment OfProcess();

  // The value of the first entry named name, as getenv finds it; nothing
  // when no entry is named so. A variable set to "" is set.
  std::optional<std::string> Get(std::string_view name) const;
  // Removes every entry named name. Fails, removing nothing, for an empty
  // name or one holding "=", which no variable can have.
  Status Unset(std::string_view name);

  // For this process's environment: makes the process unreadable to other
  // processes of its user, a custody signer among them, before it starts
  // one. Unset leaves the environment the process started with readable in
  // /proc/<pid>/environ, and what the verb holds in memory is readable in
  // /proc/<pid>/mem or by ptrace; a process that is not dumpable serves
  // none of them, nor a core file, to anyone but root. Nothing for a
  // made-up environment.
  Status HideProcess() const;

  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
  bool process_ = false;
};

// True for a name a shell can set: a letter or "_", then letters, digits and
// "_". A word that is no such name may be a value pasted where the name
// belongs, a credential among them, so a refusal does not repeat it.
bool isVariableName(std::string_view name);

// What a verb is handed beside its words and streams.
struct Invocation {
  Environment environment;
  const WallClock* clock = &UtcClock();
};

// The entries PATH, HOME and TMPDIR of env, in this order, each only when it
// is set (to "" too): the whole environment of a custody signer that must
// not see anything else. Empty, not absent, when none is set.
std::vector<std::string> minimalSignerEnvironment(const Environment& env);

}  // namespace morvak::cli
