// The process groups of the child programs this process runs, so that none
// outlives it: when this process is interrupted, quit, terminated or hung up,
// each registered group is killed before the signal ends this process. Each
// child is also killed by the kernel should this process end otherwise, even
// by SIGKILL (platform/subprocess.cc).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include "platform/error.h"

namespace morvak {

inline constexpr int kMaxChildGroups = 64;

// One place in the registry, held while one child runs. While any place is
// held, SIGINT, SIGQUIT, SIGTERM and SIGHUP, where their disposition is the default
// one, are caught: the handler sends SIGKILL to every registered group,
// restores the default disposition and raises the signal again, so this
// process still ends by that signal. A signal this process ignores or
// handles itself is left alone. When the last place is given back, the
// dispositions found at the start are restored. Thread-safe.
class ChildGroupSlot {
 public:
  // Takes a free place; fails when kMaxChildGroups are held already.
  static Result<ChildGroupSlot> Take();

  ChildGroupSlot(ChildGroupSlot&& o) noexcept;
  ChildGroupSlot& operator=(ChildGroupSlot&&) = delete;
  ChildGroupSlot(const ChildGroupSlot&) = delete;
  ChildGroupSlot& operator=(const ChildGroupSlot&) = delete;
  ~ChildGroupSlot();

  // The group to kill on a signal: a running or not yet reaped child's
  // process group id, so the number cannot have been reused.
  void Set(pid_t group);
  // Nothing to kill any more; call it before the group's leader is reaped.
  void Clear();

 private:
  explicit ChildGroupSlot(int index) : index_(index) {}
  int index_ = -1;
};

// Holds SIGINT, SIGQUIT, SIGTERM and SIGHUP back from the calling thread for its
// lifetime, so one that arrives while a child is being started is handled
// only once the child's group is registered.
class TerminationSignalsHeld {
 public:
  TerminationSignalsHeld();
  TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
  TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;
  ~TerminationSignalsHeld();

 private:
  sigset_t old_;
};

}  // namespace morvak
