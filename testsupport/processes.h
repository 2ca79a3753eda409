// Watching processes a test started, or that they started: whether one has
// ended, and files they write to say who they are. Header-only.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace morvak::testsupport {

// What a wait for another process gives up after: far more than any child
// or peer here needs however loaded the machine, so only a hang reaches it.
inline constexpr std::chrono::minutes kWaitLimit{10};

// How long a child that a test leaves behind on purpose lives: past the
// wait limit, so a caller that waits for it fails that bound, yet a fault
// still shows in minutes.
inline constexpr std::chrono::seconds kLingerLimit = kWaitLimit + std::chrono::minutes{1};

// Polls until done() holds (true) or limit has passed (false).
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::usleep(5000);
  }
  return true;
}

// True once pid has ended: no such process, or a zombie that only init
// could still reap (its parent having ended too).
inline bool Ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'Z';
}

// A SIGKILL takes effect a moment after it is sent: waits for the end, up
// to kWaitLimit (a loaded machine may take a while to run the exit).
inline bool EndsSoon(pid_t pid) {
  return WaitUntil([pid] { return Ended(pid); });
}

// Kills what a failed test would otherwise leave running.
inline void KillIfRunning(pid_t pid) {
  if (pid > 0 && !Ended(pid)) ::kill(pid, SIGKILL);
}

// The process ids in a text, separated by white space.
inline std::vector<pid_t> Pids(const std::string& text) {
  std::istringstream in(text);
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

// Waits for a file written whole (by a rename) and returns it; gives up
// after kWaitLimit.
inline std::optional<std::string> AwaitFile(const std::string& path) {
  std::optional<std::string> text;
  WaitUntil([&] {
    std::ifstream in(path);
    if (in) text.emplace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.has_value();
  });
  return text;
}

}  // namespace morvak::testsupport
