#include "platform/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/child_groups.h"
#include "platform/format.h"

extern char** environ;

namespace morvak {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// An owned file descriptor, closed on every path out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Close(); }

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Linux releases the descriptor even when close reports EINTR, so no retry.
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// Keeps a pipe end off 0, 1 and 2 (possible when this process runs with one
// of them closed), so mapping the child's end onto them is always a real
// dup2, which drops close-on-exec from the copy only.
Status LiftAboveStdio(Fd& fd) {
  if (fd.get() > 2) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Failf("cannot move a pipe descriptor: %s", ErrnoText(errno));
  fd = Fd(moved);
  return {};
}

// Both ends close-on-exec, so no other child started meanwhile inherits them.
Status MakePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Failf("cannot create a pipe: %s", ErrnoText(errno));
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  MORVAK_TRY(LiftAboveStdio(read_end));
  MORVAK_TRY(LiftAboveStdio(write_end));
  return {};
}

// Only our end: the child's end is a separate open file description and
// stays blocking, as programs expect of their standard streams.
Status SetNonBlocking(const Fd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return Failf("cannot make a pipe non-blocking: %s", ErrnoText(errno));
  }
  return {};
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// A bare name is searched in PATH; empty PATH entries are skipped rather than
// read as the current directory, so nothing runs from there by accident.
Result<std::string> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return Failf("program %q not found in PATH", name);
}

// exec would silently cut a text at its first NUL byte.
Status CheckNoNul(const ProcessSpec& spec) {
  if (spec.program.find('\0') != std::string::npos) {
    return Failf("program name %q contains a NUL byte", spec.program);
  }
  for (std::size_t i = 0; i < spec.args.size(); ++i) {
    if (spec.args[i].find('\0') != std::string::npos) {
      return Failf("argument %d of %q contains a NUL byte", i + 1, spec.program);
    }
  }
  if (spec.env) {
    for (std::size_t i = 0; i < spec.env->size(); ++i) {
      if ((*spec.env)[i].find('\0') != std::string::npos) {
        return Failf("environment entry %d for %q contains a NUL byte", i + 1, spec.program);
      }
    }
  }
  return {};
}

// Writing into a pipe the child has closed raises SIGPIPE in the writing
// thread. It stays blocked in this thread for the exchange, and the one we
// caused is taken off the pending set before the mask is restored, so the
// process-wide disposition and other threads are never touched.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    ::sigemptyset(&pipe_);
    ::sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    ::sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (raised_ && !was_pending_) {
      const timespec zero{};
      while (::sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void Raised() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

// Keeps the first kStderrKeepEnd bytes and a rolling window of the last ones,
// so a child that floods standard error costs bounded memory.
class StderrKeeper {
 public:
  void Append(std::string_view bytes) {
    total_ += bytes.size();
    if (head_.size() < kStderrKeepEnd) {
      const std::size_t take = std::min(bytes.size(), kStderrKeepEnd - head_.size());
      head_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
    }
    tail_.append(bytes);
    if (tail_.size() > kStderrKeepWhole) tail_.erase(0, tail_.size() - kStderrKeepEnd);
  }

  std::size_t Total() const { return total_; }

  std::string Finish() && {
    if (total_ <= kStderrKeepWhole) return std::move(head_) + tail_;
    std::string out = std::move(head_);
    if (out.back() != '\n') out += '\n';
    out += StderrOmittedLine(total_ - kStderrKeepWhole);
    out += '\n';
    out.append(tail_, tail_.size() - kStderrKeepEnd);
    return out;
  }

 private:
  std::string head_;
  std::string tail_;
  std::size_t total_ = 0;
};

enum class ReadOutcome { kMore, kEnd };

Result<ReadOutcome> ReadSome(const Fd& fd, std::string_view what, char* buf, std::size_t size,
                             std::string* into, StderrKeeper* keeper) {
  const ssize_t n = ::read(fd.get(), buf, size);
  if (n > 0) {
    const std::string_view got(buf, static_cast<std::size_t>(n));
    if (into != nullptr) into->append(got);
    if (keeper != nullptr) keeper->Append(got);
    return ReadOutcome::kMore;
  }
  if (n == 0) return ReadOutcome::kEnd;
  if (errno == EAGAIN || errno == EINTR) return ReadOutcome::kMore;
  return Failf("reading the child's %s: %s", what, ErrnoText(errno));
}

// A descriptor that becomes readable when the child exits, or -1. Called
// directly: glibc 2.36 declares pidfd_open without C linkage.
int PidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A started child is always reaped, and its process group killed first:
// after its exit, for what it left behind, or as soon as the exchange fails
// part way (the child could otherwise block forever on a pipe nobody
// serves). Its exit is seen without reaping it, so until the reap its pid
// still names its group and the group cannot be confused with another.
class Child {
 public:
  // lifeline: the write end of the pipe the child's guard watches (see
  // RunChild); held until the group has been killed.
  Child(pid_t pid, ChildGroupSlot slot, Fd lifeline)
      : pid_(pid), slot_(std::move(slot)), lifeline_(std::move(lifeline)), exit_fd_(PidFd(pid)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    EndGroup();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // Readable once the child has exited; -1 where the kernel has no pidfd,
  // and then Exited must be asked from time to time.
  int exit_fd() const { return exit_fd_.get(); }

  // True once the child has exited. Never blocks.
  bool Exited() {
    if (exited_) return true;
    siginfo_t info{};
    exited_ = ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
    return exited_;
  }

  // Blocks until the child has exited.
  Status AwaitExit(std::string_view program) {
    while (!exited_) {
      siginfo_t info{};
      if (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) == 0) {
        exited_ = true;
      } else if (errno != EINTR) {
        const int err = errno;
        pid_ = 0;  // nothing left that we could reap
        return Failf("waiting for %q: %s", program, ErrnoText(err));
      }
    }
    return {};
  }

  // Kills what is left of the group and reaps the exited child.
  Result<ProcessResult> Finish(std::string_view program) {
    EndGroup();
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) == pid_) break;
      if (errno == EINTR) continue;
      const int err = errno;
      pid_ = 0;
      return Failf("waiting for %q: %s", program, ErrnoText(err));
    }
    pid_ = 0;
    ProcessResult r;
    if (WIFEXITED(status)) {
      r.exit_status = WEXITSTATUS(status);
    } else {
      r.exit_status = -1;
      r.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return r;
  }

 private:
  // The group is named by the child's pid (it leads the group), and the
  // registry forgets it before the reap frees that number. The child is
  // named too, in case it has moved itself to another group.
  void EndGroup() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    slot_.Clear();
  }

  pid_t pid_;
  ChildGroupSlot slot_;
  Fd lifeline_;
  Fd exit_fd_;
  bool exited_ = false;
};

// Without a pidfd, how often the child's exit is looked for.
constexpr int kExitPollMs = 20;

// At most this many bytes are read next from an output bound by limit,
// having taken so far: one byte past the limit is enough to refuse.
std::size_t RoomUnder(std::optional<std::size_t> limit, std::size_t so_far, std::size_t buffer) {
  if (!limit || *limit - so_far >= buffer) return buffer;
  return *limit - so_far + 1;
}

Status OverLimit(std::string_view stream, std::string_view program, std::size_t limit) {
  return Failf("%s of %q is longer than %d bytes; the program was ended", stream, program, limit);
}

// Feeds standard input while draining both outputs, until all three pipes
// are done or kExitGraceMs after the child's exit; a child that stops
// reading early just ends the input. An output beyond its limit fails, the
// rest unread.
Status Exchange(std::string_view program, const ProcessSpec& spec, Child& child, Fd& in, Fd& out, Fd& err,
                std::string& out_text, StderrKeeper& err_keeper) {
  using Clock = std::chrono::steady_clock;
  const std::string_view input = spec.stdin_data;
  SigpipeBlock sigpipe;
  std::size_t written = 0;
  if (input.empty()) in.Close();
  std::string buf(kChunk, '\0');
  std::optional<Clock::time_point> deadline;
  while (in.is_open() || out.is_open() || err.is_open()) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    } else if (child.exit_fd() < 0) {
      timeout = kExitPollMs;
    }
    // poll skips negative descriptors, so closed pipes drop out by themselves.
    pollfd fds[4] = {{in.get(), POLLOUT, 0},
                     {out.get(), POLLIN, 0},
                     {err.get(), POLLIN, 0},
                     {deadline ? -1 : child.exit_fd(), POLLIN, 0}};
    if (::poll(fds, 4, timeout) < 0) {
      if (errno == EINTR) continue;
      return Failf("waiting on the child's pipes: %s", ErrnoText(errno));
    }
    if (!deadline && (fds[3].revents != 0 || child.exit_fd() < 0) && child.Exited()) {
      deadline = Clock::now() + std::chrono::milliseconds(kExitGraceMs);
    }
    if (in.is_open() && fds[0].revents != 0) {
      const std::size_t chunk = std::min(input.size() - written, kChunk);
      const ssize_t n = ::write(in.get(), input.data() + written, chunk);
      if (n >= 0) {
        written += static_cast<std::size_t>(n);
        if (written == input.size()) in.Close();
      } else if (errno == EPIPE) {
        sigpipe.Raised();
        in.Close();
      } else if (errno != EAGAIN && errno != EINTR) {
        return Failf("writing the child's standard input: %s", ErrnoText(errno));
      }
    }
    if (out.is_open() && fds[1].revents != 0) {
      const std::optional<std::size_t> limit = spec.stdout_limit;
      const std::size_t room = RoomUnder(limit, out_text.size(), buf.size());
      MORVAK_ASSIGN_OR_RETURN(const ReadOutcome r,
                              ReadSome(out, "standard output", buf.data(), room, &out_text, nullptr));
      if (limit && out_text.size() > *limit) return OverLimit("standard output", program, *limit);
      if (r == ReadOutcome::kEnd) out.Close();
    }
    if (err.is_open() && fds[2].revents != 0) {
      const std::optional<std::size_t> limit = spec.stderr_limit;
      const std::size_t room = RoomUnder(limit, err_keeper.Total(), buf.size());
      MORVAK_ASSIGN_OR_RETURN(const ReadOutcome r,
                              ReadSome(err, "standard error", buf.data(), room, nullptr, &err_keeper));
      if (limit && err_keeper.Total() > *limit) return OverLimit("standard error", program, *limit);
      if (r == ReadOutcome::kEnd) err.Close();
    }
  }
  // Whatever still holds a pipe is killed with the group; stop reading now.
  in.Close();
  out.Close();
  err.Close();
  return {};
}

// Everything the child needs between fork and exec, prepared beforehand:
// the parent may have other threads, so the child makes only
// async-signal-safe calls and allocates nothing.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  pid_t parent;
  int in, out, err;  // become 0, 1 and 2; all above 2
  int report;        // close-on-exec: the errno of a failure before exec
  int lifeline;      // read end: end of file once the parent has gone
};

[[noreturn]] void ChildFails(const ChildPlan& p, int err) {
  while (::write(p.report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Closes every descriptor from first up, but keep.
void CloseFromExcept(int first, int keep) {
  if (keep >= first) {
    if (keep > first) ::close_range(static_cast<unsigned>(first), static_cast<unsigned>(keep - 1), 0);
    first = keep + 1;
  }
  ::close_range(static_cast<unsigned>(first), ~0U, 0);
}

// The guard: a process in the child's group, no longer a child of anyone
// it knows, that holds nothing but the lifeline and kills the whole group
// once that pipe's last write end closes, which happens when the parent
// ends in any way, SIGKILL included. The parent kills the group (the guard
// with it) when the run ends, so the guard outlives nothing.
void StartGuard(const ChildPlan& p) {
  const pid_t middle = ::_Fork();
  if (middle < 0) ChildFails(p, errno);
  if (middle == 0) {
    const pid_t guard = ::_Fork();
    if (guard != 0) ::_exit(guard < 0 ? 1 : 0);
    // No handler of the parent's may run here.
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    CloseFromExcept(0, p.lifeline);
    pollfd fd{p.lifeline, POLLIN, 0};
    while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
    }
    ::kill(0, SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0) {
    if (errno != EINTR) ChildFails(p, errno);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ChildFails(p, EAGAIN);
}

[[noreturn]] void RunChild(const ChildPlan& p) {
  // Its own process group (led by itself), so that it and whatever it
  // starts can be killed together.
  if (::setpgid(0, 0) != 0) ChildFails(p, errno);
  // Killed with the thread that started it, however that thread ends; the
  // parent may have gone before the request was made.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFails(p, errno);
  if (::getppid() != p.parent) ::_exit(127);
  StartGuard(p);
  if (::dup2(p.in, 0) < 0 || ::dup2(p.out, 1) < 0 || ::dup2(p.err, 2) < 0) ChildFails(p, errno);
  // Descriptors opened elsewhere without close-on-exec must not reach the
  // program either.
  CloseFromExcept(3, p.report);
  // The program starts with default dispositions but for what this process
  // ignores (SIGPIPE aside: programs expect it at its default), and with no
  // blocked signals (this thread blocks the termination signals while it
  // starts the child).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) != 0) continue;
    const bool ignored = (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN;
    if (!ignored || sig == SIGPIPE) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, p.envp);
  ChildFails(p, errno);
}

// Forks the child, which runs RunChild; its pid, or the errno of a failure
// to start it (the child then has exited and must still be reaped).
struct Started {
  pid_t pid = -1;
  int error = 0;
};

Started StartChild(const ChildPlan& plan, Fd& report_read, Fd& report_write) {
  Started started;
  started.pid = ::fork();
  if (started.pid < 0) {
    started.error = errno;
    return started;
  }
  if (started.pid == 0) RunChild(plan);
  // Also here, so the group exists before the caller registers it,
  // whichever runs first; fails harmlessly once the child has exec'd.
  ::setpgid(started.pid, started.pid);
  report_write.Close();
  int err = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) started.error = err;
  return started;
}

}  // namespace

std::string StderrOmittedLine(std::size_t omitted) {
  return Sprintf("[... %d bytes of standard error omitted ...]", omitted);
}

Result<ProcessResult> RunProcess(const ProcessSpec& spec) {
  if (spec.program.empty()) return Failf("program name must not be empty");
  MORVAK_TRY(CheckNoNul(spec));
  MORVAK_ASSIGN_OR_RETURN(const std::string path, FindProgram(spec.program));

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    envp.reserve(spec.env->size() + 1);
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  Fd in_read, in_write, out_read, out_write, err_read, err_write;
  MORVAK_TRY(MakePipe(in_read, in_write));
  MORVAK_TRY(MakePipe(out_read, out_write));
  MORVAK_TRY(MakePipe(err_read, err_write));
  MORVAK_TRY(SetNonBlocking(in_write));
  MORVAK_TRY(SetNonBlocking(out_read));
  MORVAK_TRY(SetNonBlocking(err_read));

  Fd report_read, report_write, lifeline_read, lifeline_write;
  MORVAK_TRY(MakePipe(report_read, report_write));
  MORVAK_TRY(MakePipe(lifeline_read, lifeline_write));
  const ChildPlan plan{.path = path.c_str(),
                       .argv = argv.data(),
                       .envp = spec.env ? envp.data() : environ,
                       .parent = ::getpid(),
                       .in = in_read.get(),
                       .out = out_write.get(),
                       .err = err_write.get(),
                       .report = report_write.get(),
                       .lifeline = lifeline_read.get()};

  MORVAK_ASSIGN_OR_RETURN(ChildGroupSlot slot, ChildGroupSlot::Take());
  Started started;
  {
    // A termination signal waits until the new group is registered.
    TerminationSignalsHeld held;
    started = StartChild(plan, report_read, report_write);
    if (started.pid > 0) slot.Set(started.pid);
  }
  if (started.pid < 0) return Failf("cannot start %q: %s", path, ErrnoText(started.error));
  lifeline_read.Close();
  Child child(started.pid, std::move(slot), std::move(lifeline_write));
  if (started.error != 0) return Failf("cannot start %q: %s", path, ErrnoText(started.error));
  in_read.Close();
  out_write.Close();
  err_write.Close();

  std::string out;
  StderrKeeper err_keeper;
  MORVAK_TRY(Exchange(path, spec, child, in_write, out_read, err_read, out, err_keeper));
  MORVAK_TRY(child.AwaitExit(path));
  MORVAK_ASSIGN_OR_RETURN(ProcessResult result, child.Finish(path));
  result.out = std::move(out);
  result.err = std::move(err_keeper).Finish();
  return result;
}

}  // namespace morvak
