// Watching processes a test started, or that they started: whether one has
// ended, and files they write to say who they are. Header-only.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace morvak::testsupport {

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
// to a minute (a loaded machine may take a while to run the exit).
inline bool EndsSoon(pid_t pid) {
  for (int i = 0; i < 12000; ++i) {
    if (Ended(pid)) return true;
    ::usleep(5000);
  }
  return false;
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
// after two minutes, far more than any writer here needs.
inline std::optional<std::string> AwaitFile(const std::string& path) {
  for (int i = 0; i < 24000; ++i) {
    std::ifstream in(path);
    if (in) return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::usleep(5000);
  }
  return std::nullopt;
}

}  // namespace morvak::testsupport
