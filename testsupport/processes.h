// Watching processes a test started, or that they started: whether one has
// ended, where it listens, and files they write to say who they are.
// Header-only.
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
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

// A TCP socket listening, as the kernel shows it in /proc/net/tcp{,6}.
struct Listener {
  std::string address;  // as inet_ntop writes it
  int port = 0;
  bool operator==(const Listener&) const = default;
};

// Every TCP socket pid listens on (IPv4 and IPv6), by the sockets among its
// open files; none when it has ended or its files cannot be read.
inline std::vector<Listener> Listeners(pid_t pid) {
  // The listening sockets of this network namespace by inode.
  std::map<std::string, Listener> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode) ||
          state != "0A")
        continue;
      const std::size_t colon = local.find(':');
      const std::string hex = local.substr(0, colon);
      // Each 32-bit word of the address is printed as this host holds it.
      unsigned char raw[16];
      const std::size_t words = hex.size() / 8;
      if (words != 1 && words != 4) continue;
      for (std::size_t w = 0; w < words; ++w) {
        const auto word = static_cast<std::uint32_t>(std::stoul(hex.substr(w * 8, 8), nullptr, 16));
        std::memcpy(raw + w * 4, &word, 4);
      }
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(words == 1 ? AF_INET : AF_INET6, raw, text, sizeof text);
      listening[inode] = {text, std::stoi(local.substr(colon + 1), nullptr, 16)};
    }
  }
  std::vector<Listener> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && fd != end;
       fd.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd->path(), link_ec).string();
    if (link_ec || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    const auto it = listening.find(target.substr(8, target.size() - 9));
    if (it != listening.end()) out.push_back(it->second);
  }
  return out;
}

// A peer listens on 127.0.0.1 alone, and there at least once: else the
// reason, naming each listener elsewhere.
inline std::optional<std::string> NotOnTheLoopbackAlone(pid_t pid) {
  const std::vector<Listener> all = Listeners(pid);
  if (all.empty()) return "process " + std::to_string(pid) + " listens nowhere";
  std::string beyond;
  for (const Listener& l : all) {
    if (l.address == "127.0.0.1") continue;
    beyond += (beyond.empty() ? " " : ", ") + l.address + " port " + std::to_string(l.port);
  }
  if (beyond.empty()) return std::nullopt;
  return "process " + std::to_string(pid) + " listens beyond 127.0.0.1:" + beyond;
}

}  // namespace morvak::testsupport
