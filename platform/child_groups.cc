#include "platform/child_groups.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/format.h"

namespace morvak {
namespace {

constexpr int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// A place is 0 when free, kTaken when held with no group yet, else the group.
constexpr pid_t kTaken = -1;

// The handler reads these, so they are lock-free atomics and nothing else.
static_assert(std::atomic<pid_t>::is_always_lock_free);
std::atomic<pid_t> groups[kMaxChildGroups];

// What installs and restores the handler; touched only outside handlers.
struct Dispositions {
  std::mutex mu;
  int held = 0;
  bool installed[kSignalCount] = {};
  struct sigaction previous[kSignalCount] = {};
};

Dispositions& dispositions() {
  static Dispositions d;
  return d;
}

// Only async-signal-safe calls. The signal stays blocked while this runs,
// so the raise takes effect, with the default action, once it returns.
void EndChildGroups(int sig) {
  const int saved_errno = errno;
  for (auto& group : groups) {
    const pid_t g = group.load(std::memory_order_acquire);
    if (g > 0) ::kill(-g, SIGKILL);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved_errno;
}

void Install(Dispositions& d) {
  struct sigaction ours {};
  ours.sa_handler = EndChildGroups;
  ::sigemptyset(&ours.sa_mask);
  for (const int sig : kSignals) ::sigaddset(&ours.sa_mask, sig);
  ours.sa_flags = SA_RESTART;
  for (int i = 0; i < kSignalCount; ++i) {
    struct sigaction& prev = d.previous[i];
    if (::sigaction(kSignals[i], nullptr, &prev) != 0) continue;
    // Ignored or handled by someone else: theirs to decide.
    if ((prev.sa_flags & SA_SIGINFO) != 0 || prev.sa_handler != SIG_DFL) continue;
    d.installed[i] = ::sigaction(kSignals[i], &ours, nullptr) == 0;
  }
}

void Restore(Dispositions& d) {
  for (int i = 0; i < kSignalCount; ++i) {
    if (!d.installed[i]) continue;
    d.installed[i] = false;
    struct sigaction now {};
    // Someone who replaced ours meanwhile keeps theirs.
    if (::sigaction(kSignals[i], nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0 ||
        now.sa_handler != EndChildGroups) {
      continue;
    }
    ::sigaction(kSignals[i], &d.previous[i], nullptr);
  }
}

sigset_t TerminationSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int sig : kSignals) ::sigaddset(&set, sig);
  return set;
}

}  // namespace

Result<ChildGroupSlot> ChildGroupSlot::Take() {
  Dispositions& d = dispositions();
  std::lock_guard lock(d.mu);
  for (int i = 0; i < kMaxChildGroups; ++i) {
    pid_t free = 0;
    if (!groups[i].compare_exchange_strong(free, kTaken, std::memory_order_acq_rel)) continue;
    if (d.held++ == 0) Install(d);
    return ChildGroupSlot(i);
  }
  return Failf("cannot run more than %d child programs at once", kMaxChildGroups);
}

ChildGroupSlot::ChildGroupSlot(ChildGroupSlot&& o) noexcept : index_(std::exchange(o.index_, -1)) {}

ChildGroupSlot::~ChildGroupSlot() {
  if (index_ < 0) return;
  Dispositions& d = dispositions();
  std::lock_guard lock(d.mu);
  groups[index_].store(0, std::memory_order_release);
  if (--d.held == 0) Restore(d);
}

void ChildGroupSlot::Set(pid_t group) { groups[index_].store(group, std::memory_order_release); }

void ChildGroupSlot::Clear() { groups[index_].store(kTaken, std::memory_order_release); }

TerminationSignalsHeld::TerminationSignalsHeld() {
  const sigset_t set = TerminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

TerminationSignalsHeld::~TerminationSignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace morvak
