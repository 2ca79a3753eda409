// Waiting for another thread of this process to block in a poll: a test's
// clock may then pass a time limit knowing that what the thread had been
// sent is handled, and its next wake-up is the one that reads the clock.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace morvak::testsupport {

// Whether thread tid is blocked in poll, ppoll or select now; true when that
// cannot be told, so a caller waiting for it goes on.
inline bool BlockedInPoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string call;
  if (!(in >> call)) return true;
  for (const long n : {SYS_poll, SYS_ppoll, SYS_select, SYS_pselect6}) {
    if (call == std::to_string(n)) return true;
  }
  return false;
}

// Waits, without a fixed sleep, until thread tid blocks in a poll or stop is
// set; answers whether it blocked. A thread woken by data it was sent reads
// "running" until it has handled the data and waits again.
inline bool AwaitBlockedInPoll(pid_t tid, const std::atomic<bool>& stop) {
  while (!stop) {
    if (BlockedInPoll(tid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace morvak::testsupport
