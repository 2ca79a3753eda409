// Running test bodies in forked children: several at once, released
// together so they race, or one that the parent kills with SIGKILL after a
// while. Each child writes the text its body returns on a pipe and ends
// with _exit, never returning into the test program. Header-only, free of
// GoogleTest.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace morvak::testsupport {

struct ChildEnd {
  bool killed = false;  // ended by SIGKILL
  int exitCode = -1;    // when it exited
  std::string out;      // what its body returned, as far as it got
};

namespace forked_internal {

inline std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace forked_internal

// Writes text on the child's pipe at once, so what a child said before it
// was killed still reaches the parent.
using Emit = std::function<void(std::string_view text)>;

// Forks children processes; once all are started, releases them at once.
// Child i runs body(i, emit). With killAfterMicros > 0 every child is sent
// SIGKILL that long after the release. Returns how each ended, in order.
inline std::vector<ChildEnd> RunTogetherEmitting(int children, const std::function<void(int, const Emit&)>& body,
                                                 long killAfterMicros = 0) {
  int gate[2];
  if (::pipe(gate) != 0) std::abort();
  std::vector<pid_t> pids;
  std::vector<int> reads;
  for (int c = 0; c < children; ++c) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      ::close(fds[0]);
      ::close(gate[1]);
      char byte;
      (void)!::read(gate[0], &byte, 1);  // returns once the parent closes the gate
      const int out = fds[1];
      body(c, [out](std::string_view text) {
        std::size_t at = 0;
        while (at < text.size()) {
          const ssize_t n = ::write(out, text.data() + at, text.size() - at);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) ::_exit(5);
          at += static_cast<std::size_t>(n);
        }
      });
      ::_exit(0);
    }
    ::close(fds[1]);
    pids.push_back(pid);
    reads.push_back(fds[0]);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  if (killAfterMicros > 0) {
    ::usleep(static_cast<useconds_t>(killAfterMicros));
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
  }
  std::vector<ChildEnd> ends;
  for (int c = 0; c < children; ++c) {
    ChildEnd end;
    end.out = forked_internal::drain(reads[c]);
    ::close(reads[c]);
    int status = 0;
    while (::waitpid(pids[c], &status, 0) < 0 && errno == EINTR) {
    }
    end.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    end.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ends.push_back(std::move(end));
  }
  return ends;
}

// The same, each child writing the text its body returns when it is done.
inline std::vector<ChildEnd> RunTogether(int children, const std::function<std::string(int)>& body,
                                         long killAfterMicros = 0) {
  return RunTogetherEmitting(
      children, [&](int c, const Emit& emit) { emit(body(c)); }, killAfterMicros);
}

// One child running body, killed after killAfterMicros when that is > 0.
inline ChildEnd RunForked(const std::function<std::string()>& body, long killAfterMicros = 0) {
  return RunTogether(1, [&](int) { return body(); }, killAfterMicros).front();
}
inline ChildEnd RunForkedEmitting(const std::function<void(const Emit&)>& body, long killAfterMicros = 0) {
  return RunTogetherEmitting(1, [&](int, const Emit& emit) { body(emit); }, killAfterMicros).front();
}

}  // namespace morvak::testsupport
