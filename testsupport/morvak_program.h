// Runs the built morvak program as a subprocess, so a test sees the real
// streams and exit code. Header-only: the including test target defines
// MORVAK_BINARY_VALUE, the program's path.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "platform/subprocess.h"
#include "testsupport/unprivileged.h"

namespace morvak::testsupport {

struct MorvakRun {
  int exit = -1;
  std::string out;
  std::string err;
};

inline std::string MorvakPath() {
#ifdef MORVAK_BINARY_VALUE
  return MORVAK_BINARY_VALUE;
#else
  return "";
#endif
}

// Runs spec (morvak, or a shell that becomes it) and collects its streams.
inline MorvakRun RunMorvakSpec(const ProcessSpec& spec) {
  MorvakRun r;
  auto result = RunProcess(spec);
  if (!result) {
    ADD_FAILURE() << "cannot run " << MorvakPath() << ": " << result.error().message();
    return r;
  }
  r.exit = result->term_signal != 0 ? -1 : result->exit_status;
  r.out = std::move(result->out);
  r.err = std::move(result->err);
  return r;
}

// Runs morvak with args and an empty environment, in this process's working
// directory, or in dir when it is given.
inline MorvakRun RunMorvak(const std::vector<std::string>& args, const std::string& dir = "") {
  ProcessSpec spec;
  if (dir.empty()) {
    spec.program = MorvakPath();
    spec.args = args;
  } else {
    // The runner has no working-directory setting; a shell changes into dir
    // and then becomes the program, handed the words as its own arguments.
    spec.program = "/bin/sh";
    spec.args = {"-c", "cd \"$1\" && shift && exec \"$0\" \"$@\"", MorvakPath(), dir};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
  }
  spec.env = std::vector<std::string>{};
  return RunMorvakSpec(spec);
}

// Runs morvak with args and exactly the environment env ("NAME=value").
inline MorvakRun RunMorvakWithEnv(const std::vector<std::string>& args, std::vector<std::string> env) {
  ProcessSpec spec;
  spec.program = MorvakPath();
  spec.args = args;
  spec.env = std::move(env);
  return RunMorvakSpec(spec);
}

// Hands path and everything under it to kUnprivilegedId when this process
// is root, so a program RunMorvakUnprivileged starts can use it.
inline void GiveToUnprivileged(const std::string& path) {
  if (::geteuid() != 0) return;
  std::error_code ec;
  EXPECT_EQ(::lchown(path.c_str(), kUnprivilegedId, kUnprivilegedId), 0) << path;
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    EXPECT_EQ(::lchown(it->path().c_str(), kUnprivilegedId, kUnprivilegedId), 0) << it->path();
  }
  EXPECT_FALSE(ec) << path << ": " << ec.message();
}

// Runs morvak (or program, a stand-in for it) with args and exactly env,
// as kUnprivilegedId with no groups when this process is root (through
// setpriv, which becomes the program), else as this process's user.
inline MorvakRun RunMorvakUnprivileged(const std::vector<std::string>& args, std::vector<std::string> env,
                                       const std::string& program = MorvakPath()) {
  ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  if (::geteuid() == 0) {
    const std::string id = std::to_string(kUnprivilegedId);
    spec.program = "/usr/bin/setpriv";
    spec.args = {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--", UnprivilegedCopy(program)};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
  }
  spec.env = std::move(env);
  return RunMorvakSpec(spec);
}

// Runs morvak with args, an empty environment and its standard output
// closed, so writing the answer fails.
inline MorvakRun RunMorvakWithClosedStdout(const std::vector<std::string>& args) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "exec \"$0\" \"$@\" >&-", MorvakPath()};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.env = std::vector<std::string>{};
  return RunMorvakSpec(spec);
}

// One run of a verb table: the words, and the exit code and streams wanted.
struct VerbCase {
  const char* name;
  std::vector<std::string> args;
  int exit;
  std::string out;
  std::string err;        // exact, unless errPrefix is set
  bool errPrefix = false;
  std::string dir = "";   // the working directory, when not this process's
};

// Runs every case and compares exit code, standard output and standard error.
inline void ExpectRuns(const std::vector<VerbCase>& cases) {
  for (const auto& c : cases) {
    const auto r = RunMorvak(c.args, c.dir);
    EXPECT_EQ(r.exit, c.exit) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    if (c.errPrefix) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << c.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }
}

// A refused run: exit code, nothing on standard output, and standard error
// equal to err, or beginning with it when err ends before another part's
// own cause (without a final line feed).
inline void ExpectRefusal(const MorvakRun& r, int exit, const std::string& err, const std::string& name) {
  EXPECT_EQ(r.exit, exit) << name;
  if (!err.empty() && err.back() == '\n') {
    EXPECT_EQ(r.err, err) << name;
  } else {
    EXPECT_EQ(r.err.rfind(err, 0), 0u) << name << ": " << r.err;
  }
  EXPECT_EQ(r.out, "") << name;
}

// One row of a table of refused runs: the words after the verb, and what
// ExpectRefusal expects of the run.
struct RefusalCase {
  std::string name;
  std::vector<std::string> words;
  int exit;
  std::string err;  // whole, or up to another part's cause when it does not end in a line feed
};

// Runs each case's words after verb (the noun and verb words), with exactly
// the environment env, and expects its refusal.
inline void ExpectRefusals(const std::vector<std::string>& verb, std::span<const RefusalCase> cases,
                           const std::vector<std::string>& env = {}) {
  for (const RefusalCase& c : cases) {
    std::vector<std::string> args = verb;
    args.insert(args.end(), c.words.begin(), c.words.end());
    ExpectRefusal(RunMorvakWithEnv(args, env), c.exit, c.err, env.empty() ? c.name : c.name + " (" + env[0] + ")");
  }
}

// The program started directly (fork and exec, an empty environment unless
// one is given, standard input /dev/null), for what the runner above cannot
// give: the process id while it runs, its peak memory, an address-space
// limit, or a standard output of the test's choosing.
class MorvakProcess {
 public:
  struct Options {
    // RLIMIT_AS of the program, set in the forked child.
    std::optional<rlim_t> addressSpace;
    // The program's standard output; -1: captured in out.
    int stdoutFd = -1;
    // Exactly the program's environment ("NAME=value").
    std::vector<std::string> env;
  };
  struct Outcome {
    int exit = -1;   // -1 when ended by a signal
    int signal = 0;  // the signal that ended it, or 0
    std::string out;
    std::string err;
    long maxRssKiB = 0;  // the program's peak resident memory
  };

  MorvakProcess(const std::vector<std::string>& args, const Options& options) {
    std::vector<std::string> words{MorvakPath()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = options.env;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    out_ = ::memfd_create("morvak-stdout", MFD_CLOEXEC);
    err_ = ::memfd_create("morvak-stderr", MFD_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (options.addressSpace) {
        const rlimit limit{*options.addressSpace, *options.addressSpace};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
      }
      const int in = ::open("/dev/null", O_RDONLY);
      if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(options.stdoutFd >= 0 ? options.stdoutFd : out_, 1) < 0 ||
          ::dup2(err_, 2) < 0) {
        ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0) << "fork";
  }
  MorvakProcess(const MorvakProcess&) = delete;
  MorvakProcess& operator=(const MorvakProcess&) = delete;
  ~MorvakProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)Wait();
    }
    ::close(out_);
    ::close(err_);
  }

  pid_t pid() const { return pid_; }

  // Waits for the program's end as Wait does, no longer than limit: nullopt
  // when it is still running then (and left so; the destructor ends it).
  // The limit is far above the work, so that a program that hangs fails its
  // test instead of hanging the suite.
  std::optional<Outcome> WaitWithin(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return Wait();
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) {
      ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
      return std::nullopt;
    }
    pollfd p{fd, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n != 1) return std::nullopt;
    return Wait();
  }

  // Waits for the program's end.
  Outcome Wait() {
    Outcome o;
    if (pid_ <= 0) return o;
    int status = 0;
    rusage usage{};
    while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    o.maxRssKiB = usage.ru_maxrss;
    o.out = readAll(out_);
    o.err = readAll(err_);
    return o;
  }

 private:
  static std::string readAll(int fd) {
    std::string text;
    char buf[65536];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n <= 0) return text;
      text.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Runs the program directly (MorvakProcess) to its end.
inline MorvakProcess::Outcome RunMorvakDirect(const std::vector<std::string>& args,
                                             const MorvakProcess::Options& options = {}) {
  MorvakProcess p(args, options);
  return p.Wait();
}

// The least address-space limit (in steps of 8 MiB) under which the program
// starts and answers at all; 0 when it does not start under 512 MiB.
inline rlim_t LeastAddressSpace() {
  for (rlim_t mib = 16; mib <= 512; mib += 8) {
    if (RunMorvakDirect({"version"}, {.addressSpace = mib << 20, .stdoutFd = -1}).exit == 0) return mib << 20;
  }
  return 0;
}

}  // namespace morvak::testsupport
