/*
 * Runs real child processes, mainly /bin/sh scripts and the test signer, through RunProcess and
 * compares exit status, captured streams and error texts with exact expectations. A test builds a
 * ProcessSpec, often with Sh or SignerSpec, and hands it to RunOk when the run must succeed, or to
 * RunProcess itself when the error is the point. Tests that leave processes behind learn their
 * pids from the child's output or from a file the child writes, then check that those pids end.
 * The tests change process-wide state such as the environment, the current directory and open
 * descriptors, so each of those changes is undone before its test ends.
 */
#include "platform/subprocess.h"
#include "testsupport/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "testsupport/processes.h"
#include "testsupport/scoped_env.h"
#include "testsupport/testdata.h"

namespace morvak {
namespace {
namespace MORVAK_TEST_UNIT {

using ::testing::HasSubstr;
using testsupport::AwaitFile;
using testsupport::EndsSoon;
using testsupport::KillIfRunning;
using testsupport::Pids;
using testsupport::ScopedEnv;

// A failed start is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then goes on with a default ProcessResult, and the test is already marked as
// failed.
ProcessResult RunOk(const ProcessSpec& spec) {
  auto r = RunProcess(spec);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : ProcessResult{};
}

// The script is the one argument after -c, so it has no positional parameters; tests that need
// "$1" build their own spec. No environment list is given, so the child inherits ours.
ProcessSpec Sh(std::string script, std::string input = "") {
  return ProcessSpec{"/bin/sh", {"-c", std::move(script)}, std::nullopt, std::move(input)};
}

// A deterministic, non-repeating-looking filler so that a misplaced slice shows.
std::string Filler(std::size_t n) {
  // Whole numbers are appended until n is reached and the surplus is cut off. Filler(6) is
  // "0\n1,2,". The last piece can overshoot n by a few characters, which the extra 64 bytes of
  // reserve cover without a reallocation.
  std::string s;
  s.reserve(n + 64);
  for (std::size_t i = 0; s.size() < n; ++i) s += std::to_string(i) + (i % 7 == 0 ? "\n" : ",");
  s.resize(n);
  return s;
}

// The count includes ".", ".." and the descriptor opendir itself holds, so it is not the true
// number of open files. It is meant for comparing two calls, where these extras cancel out.
int CountOpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

using testsupport::TempDir;

// A file of dir with the given mode bits, such as an executable script.
void writeFile(const TempDir& dir, const std::string& name, const std::string& text, mode_t mode) {
  // The mode is set by chmod after the file exists because chmod, unlike creation, is not subject
  // to the umask.
  dir.File(name, text);
  ::chmod(dir.at(name).c_str(), mode);
}

// Linux reports ru_maxrss in KiB and as a peak that does not fall again, so the difference of two
// readings tells how far the peak rose between them, even if the memory was freed since.
long MaxRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Pins the two ways a child can end: a normal exit gives its status with term_signal 0, and death
// by a signal gives status -1 with the signal's number.
TEST(RunProcess, ReportsExitStatusAndSignalDeath) {
  struct Case {
    std::string script;
    int want;
    int want_signal;
  };
  // In the kill rows $$ makes the shell signal itself. The SIGPIPE row also requires that the
  // child starts with SIGPIPE neither ignored nor blocked; otherwise the shell would survive its
  // own signal and exit 0.
  const Case cases[] = {
      {"exit 0", 0, 0},
      {"exit 1", 1, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -KILL $$", -1, SIGKILL},
      {"kill -TERM $$", -1, SIGTERM},
      {"kill -PIPE $$", -1, SIGPIPE},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunOk(Sh(c.script));
    EXPECT_EQ(r.exit_status, c.want) << c.script;
    EXPECT_EQ(r.term_signal, c.want_signal) << c.script;
  }
}

TEST(RunProcess, CapturesBothStreamsAndPassesArguments) {
  // sh takes "argv0" as $0, so "$@" begins at "a b". printf repeats its format for each argument,
  // which turns "a b", "" and "c" into "a b|", "|" and "c|"; a dropped empty argument or one split
  // at the blank would show in the result.
  ProcessSpec spec{"/bin/sh", {"-c", "printf '%s|' \"$@\"; echo oops >&2; exit 2", "argv0", "a b", "", "c"}, std::nullopt, ""};
  const ProcessResult r = RunOk(spec);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "a b||c|");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(RunProcess, EnvironmentIsInheritedOrExactlyTheList) {
  const std::string signer = testsupport::TestSignerPath();
  {
    // With no list given, the signer can learn its mode only from this process's environment. The
    // line feed that opens each expected substring pins it to the start of a line, so a longer
    // name that merely ends in PATH would not match.
    ScopedEnv mode("MORVAK_TEST_SIGNER_MODE", "echo-env");
    ScopedEnv probe("MORVAK_SUBPROCESS_PROBE", "inherited value");
    const ProcessResult r = RunOk({signer, {}, std::nullopt, ""});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_THAT(r.out, HasSubstr("\nMORVAK_SUBPROCESS_PROBE=inherited value\n"));
    EXPECT_THAT(r.out, HasSubstr("\nPATH="));
  }
  {
    ScopedEnv probe("MORVAK_SUBPROCESS_PROBE", "must not be seen");
    // The whole output is compared, which proves several things at once: the probe set above is
    // absent, the order of the list is kept, and a value with a blank and an empty value both
    // arrive intact.
    const ProcessResult r = RunOk(
        {signer, {}, std::vector<std::string>{"MORVAK_TEST_SIGNER_MODE=echo-env", "B=two words", "A="}, ""});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "MORVAK_TEST_SIGNER_MODE=echo-env\nB=two words\nA=\n");
  }
  {
    // env prints its whole environment: nothing at all for an empty list.
    const ProcessResult r = RunOk({"/usr/bin/env", {}, std::vector<std::string>{}, ""});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
  }
}

TEST(RunProcess, BareNamesAreFoundInThisProcessPath) {
  // Found through our PATH even though the child gets no PATH at all.
  const ProcessResult r = RunOk({"env", {}, std::vector<std::string>{}, ""});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "");

  // skip comes first in PATH and holds an unusable candidate for two names: a file without execute
  // permission and a directory. The search must pass over both and go on to hit, rather than stop
  // at the first name that exists.
  TempDir skip, hit, cwd;
  writeFile(skip, "morvak-probe", "#!/bin/sh\necho not executable\n", 0644);
  ::mkdir((skip.path() + "/morvak-dir-probe").c_str(), 0755);
  writeFile(hit, "morvak-probe", "#!/bin/sh\necho \"$0\"\n", 0755);
  writeFile(hit, "morvak-dir-probe", "#!/bin/sh\necho dir skipped\n", 0755);
  writeFile(cwd, "morvak-cwd-probe", "#!/bin/sh\necho ran from cwd\n", 0755);
  {
    ScopedEnv path("PATH", skip.path() + ":" + hit.path());
    // For a script started through its #! line, $0 is the path that was executed, so the output
    // shows which PATH entry was chosen.
    EXPECT_EQ(RunOk({"morvak-probe", {}, std::nullopt, ""}).out, hit.path() + "/morvak-probe\n");
    EXPECT_EQ(RunOk({"morvak-dir-probe", {}, std::nullopt, ""}).out, "dir skipped\n");
  }
  {
    // An empty PATH entry does not mean the current directory.
    char old_cwd[4096];
    // The probe lies in the directory we change to, and PATH has an empty entry at both its start
    // and its end. If either were read as the current directory, the program would run and the
    // call would succeed.
    ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
    ScopedEnv path("PATH", std::string(":") + hit.path() + ":");
    auto r = RunProcess({"morvak-cwd-probe", {}, std::nullopt, ""});
    // The directory is restored before the first ASSERT on the result, because a failing ASSERT
    // returns at once and would leave later tests in a directory that is about to be removed.
    EXPECT_EQ(::chdir(old_cwd), 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "program \"morvak-cwd-probe\" not found in PATH");
  }
}

// A program that cannot be started is an error of the call itself, not a ProcessResult with some
// exit status, so callers can tell it from a program that ran and failed.
TEST(RunProcess, FailuresToStartAreErrors) {
  TempDir dir;
  writeFile(dir, "plain", "not a program\n", 0644);
  struct Case {
    ProcessSpec spec;
    std::string want;
  };
  // A bare name fails in the PATH search, while a name with a slash is tried as it stands and
  // reports the system's reason. Arguments and environment entries are counted from one: "-c" is
  // argument 1, so the script is argument 2. The strings with a NUL are built with an explicit
  // length, as a plain literal would end at the NUL and the case would test nothing.
  const Case cases[] = {
      {{"morvak-no-such-program", {}, std::nullopt, "x\n"}, "program \"morvak-no-such-program\" not found in PATH"},
      {{"/nonexistent/morvak", {}, std::nullopt, ""}, "cannot start \"/nonexistent/morvak\": No such file or directory"},
      {{dir.path() + "/plain", {}, std::nullopt, ""},
       "cannot start \"" + dir.path() + "/plain\": Permission denied"},
      {{dir.path(), {}, std::nullopt, ""}, "cannot start \"" + dir.path() + "\": Permission denied"},
      {{"", {}, std::nullopt, ""}, "program name must not be empty"},
      {{"/bin/sh", {"-c", std::string("echo a\0b", 8)}, std::nullopt, ""},
       "argument 2 of \"/bin/sh\" contains a NUL byte"},
      {{"/bin/sh", {}, std::vector<std::string>{"A=1", std::string("B=\0", 3)}, ""},
       "environment entry 2 for \"/bin/sh\" contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = RunProcess(c.spec);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(RunProcess, LargeInputAndOutputsFlowTogether) {
  // 4 MiB is far more than a pipe holds by default. A parent that wrote all the input before
  // reading, or drained one output before the other, would block against a child that is itself
  // blocked.
  const std::size_t kBig = 4 * 1024 * 1024;
  const std::string input = Filler(kBig);
  // The first kStderrKeepEnd bytes break off in the middle of a number, so a line feed is expected
  // before the marker line. The omitted count is the total less kStderrKeepWhole, here 4194304 -
  // 65536 = 4128768.
  const std::string truncated = input.substr(0, kStderrKeepEnd) + "\n" +
                                StderrOmittedLine(kBig - kStderrKeepWhole) + "\n" +
                                input.substr(kBig - kStderrKeepEnd);
  struct Case {
    std::string script;
    std::string want_out;
    std::string want_err;
  };
  // In the second row the first cat uses up the input, so the second one has nothing left and
  // standard output is empty. The count in the third row equals kBig; its zeros are written before
  // the script reads any input.
  const Case cases[] = {
      // Echoes every byte on both outputs while still reading.
      {"tee /dev/stderr", input, truncated},
      // Floods standard error before reading anything.
      {"cat /dev/stdin >&2; cat /dev/stdin", "", truncated},
      {"head -c 4194304 /dev/zero; cat >&2", std::string(kBig, '\0'), truncated},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunOk(Sh(c.script, input));
    EXPECT_EQ(r.exit_status, 0) << c.script;
    // Sizes are compared first to give a readable hint. The contents are compared inside
    // EXPECT_TRUE, since EXPECT_EQ would print megabytes on a mismatch.
    EXPECT_EQ(r.out.size(), c.want_out.size()) << c.script;
    EXPECT_TRUE(r.out == c.want_out) << c.script;
    EXPECT_TRUE(r.err == c.want_err) << c.script;
  }
}

TEST(RunProcess, ChildThatStopsReadingDoesNotHurtUs) {
  // The input must be larger than a pipe can hold, so that some of it is still unwritten when the
  // reader goes away. Writing to a pipe with no reader raises SIGPIPE, which by default would end
  // this test process.
  const std::string input(16 * 1024 * 1024, 'x');
  sigset_t before;
  // With a null set, pthread_sigmask changes nothing and just reports the current mask.
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  // The three scripts stop reading in different ways: by closing standard input while still
  // running, by exiting without reading, and by reading a few bytes. A status other than -1 shows
  // that the shell ended by itself and not by a signal.
  for (const std::string script : {"exec 0<&-; echo closed", "echo gone; exit 7", "head -c 5"}) {
    const ProcessResult r = RunOk(Sh(script, input));
    EXPECT_NE(r.exit_status, -1) << script;
    EXPECT_FALSE(r.out.empty()) << script;
  }
  // The SIGPIPE we caused is neither left pending nor left blocked.
  sigset_t pending, after;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  // The mask is compared with what it was before the runs, not with "unblocked", because whoever
  // started the test may already have blocked SIGPIPE.
  EXPECT_EQ(::sigismember(&after, SIGPIPE), ::sigismember(&before, SIGPIPE));
}

TEST(RunProcess, StandardErrorKeepsBothEndsOfALongText) {
  // Exactly kStderrKeepEnd bytes with the line feed as the last one, so the kept head ends just
  // where a line does.
  const std::string line_end = std::string(kStderrKeepEnd - 1, 'h') + "\n";
  struct Case {
    std::string name;
    std::string err;
    std::string want;
  };
  // The two texts sit on either side of the bound: kStderrKeepWhole bytes come back untouched, and
  // one more byte brings in the marker.
  const std::string whole = Filler(kStderrKeepWhole);
  const std::string one_over = Filler(kStderrKeepWhole + 1);
  const std::string newline_head = line_end + Filler(40000);
  // Each end keeps 32768 bytes. One byte over the whole therefore drops just the byte at index
  // kStderrKeepEnd, and the last text loses 32768 + 40000 - 65536 = 7232 bytes. In the third row
  // the head stops mid-line and gains a line feed, which makes the result longer than the input.
  const Case cases[] = {
      {"empty", "", ""},
      {"64 KiB whole", whole, whole},
      {"one byte over", one_over,
       one_over.substr(0, kStderrKeepEnd) + "\n[... 1 bytes of standard error omitted ...]\n" +
           one_over.substr(kStderrKeepEnd + 1)},
      // The head already ends a line: no empty line before the marker.
      {"head ends a line", newline_head,
       line_end + "[... 7232 bytes of standard error omitted ...]\n" +
           newline_head.substr(newline_head.size() - kStderrKeepEnd)},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunOk(Sh("cat >&2; exit 1", c.err));
    EXPECT_EQ(r.exit_status, 1) << c.name;
    EXPECT_TRUE(r.err == c.want) << c.name << ": got " << r.err.size() << " bytes";
  }
}

TEST(RunProcess, LeaksNoDescriptors) {
  // A descriptor opened elsewhere without close-on-exec stays out of the child.
  const int stray = ::open("/dev/null", O_RDONLY);
  // If one of the descriptors 0 to 2 were closed here, open would reuse its number and the child's
  // listing could not show a stray descriptor.
  ASSERT_GE(stray, 3);
  // Taken after stray is opened, so stray is in both counts and a difference can come only from
  // the runs in between.
  const int before = CountOpenFds();
  // $$ is the pid of the process RunProcess started, so the listing shows what that process holds:
  // the three standard descriptors and not stray.
  EXPECT_EQ(RunOk(Sh("ls /proc/$$/fd")).out, "0\n1\n2\n");
  // The remaining runs take other ways out: input the child does not read, a start that fails at
  // the given path, and a name not found in PATH. Pipes opened on any of these ways must be closed
  // again.
  EXPECT_EQ(RunOk(Sh("exit 1", "some input")).exit_status, 1);
  EXPECT_FALSE(RunProcess({"/nonexistent/morvak", {}, std::nullopt, ""}).has_value());
  EXPECT_FALSE(RunProcess({"morvak-no-such-program", {}, std::nullopt, ""}).has_value());
  EXPECT_EQ(CountOpenFds(), before);
  ::close(stray);
}

// The limit is inclusive: with 5, five bytes pass and the sixth turns the whole run into an error,
// so no shortened output is handed to the caller as if it were complete.
TEST(RunProcess, StandardOutputLimit) {
  struct Case {
    std::string name;
    std::string script;
    // An empty optional means no bound, whereas 0 is a real bound that a silent program still
    // meets.
    std::optional<std::size_t> limit;
    std::string want_out;
    // Empty when the run is to succeed; the loop chooses its checks by this.
    std::string want_error;
  };
  const Case cases[] = {
      {"no limit", "printf 123456", std::nullopt, "123456", ""},
      {"exactly the limit", "printf 12345", 5, "12345", ""},
      {"one byte over", "printf 123456", 5, "",
       "standard output of \"/bin/sh\" is longer than 5 bytes; the program was ended"},
      {"nothing under a zero limit", "exit 0", 0, "", ""},
      {"one byte under a zero limit", "printf x", 0, "",
       "standard output of \"/bin/sh\" is longer than 0 bytes; the program was ended"},
  };
  for (const auto& c : cases) {
    ProcessSpec spec = Sh(c.script);
    spec.stdout_limit = c.limit;
    auto r = RunProcess(spec);
    if (c.want_error.empty()) {
      // The message after << is evaluated only when the assertion fails, so error() is not asked
      // of a successful result.
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->out, c.want_out) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.want_error) << c.name;
    }
  }
}

TEST(RunProcess, StandardErrorLimit) {
  struct Case {
    std::string name;
    std::string script;
    std::optional<std::size_t> limit;
    std::string want_err;
    std::string want_error;
  };
  const Case cases[] = {
      {"no limit, whatever standard output's", "printf 123456 >&2", std::nullopt, "123456", ""},
      {"exactly the limit", "printf 12345 >&2; exit 3", 5, "12345", ""},
      {"one byte over", "printf 123456 >&2", 5, "",
       "standard error of \"/bin/sh\" is longer than 5 bytes; the program was ended"},
      {"one byte under a zero limit", "printf x >&2", 0, "",
       "standard error of \"/bin/sh\" is longer than 0 bytes; the program was ended"},
  };
  for (const auto& c : cases) {
    ProcessSpec spec = Sh(c.script);
    spec.stderr_limit = c.limit;
    // Set for all rows, so that the first one, with six bytes on standard error, proves that the
    // bound on standard output does not apply to standard error.
    spec.stdout_limit = 5;
    auto r = RunProcess(spec);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->err, c.want_err) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.want_error) << c.name;
    }
  }
}

TEST(RunProcess, EndlessStandardErrorEndsAtItsLimit) {
  // A writer that never stops: the run ends at the limit and the writer is
  // killed, its group with it.
  TempDir dir;
  // The pid goes to a temporary name and is then renamed, so whoever waits for "pid" cannot read a
  // half-written file. "sh" fills $0, which makes the directory "$1". The pid is filed before cat
  // starts, so it exists by the time the limit is reached.
  const std::string script = "echo $$ > \"$1/pid.tmp\" && mv \"$1/pid.tmp\" \"$1/pid\"; cat /dev/zero >&2";
  ProcessSpec spec{"/bin/sh", {"-c", script, "sh", dir.path()}, std::nullopt, ""};
  spec.stderr_limit = 64 * 1024;
  auto r = RunProcess(spec);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "standard error of \"/bin/sh\" is longer than 65536 bytes; the program was ended");
  const auto pid = AwaitFile(dir.path() + "/pid");
  ASSERT_TRUE(pid.has_value());
  const pid_t writer = Pids(*pid).at(0);
  EXPECT_TRUE(EndsSoon(writer));
  // Matters when the expectation above has failed: an endless writer must not outlive the test.
  KillIfRunning(writer);
}

TEST(RunProcess, FloodBeyondTheLimitIsNotRead) {
  // 256 MiB that, read whole, would grow this process by as much; the
  // writer never gets to mark its end, since it is killed part way.
  TempDir dir;
  const std::string script =
      "echo $$ > \"$1/pid.tmp\" && mv \"$1/pid.tmp\" \"$1/pid\"; "
      "head -c 268435456 /dev/zero; echo done > \"$1/finished\"";
  ProcessSpec spec{"/bin/sh", {"-c", script, "sh", dir.path()}, std::nullopt, ""};
  spec.stdout_limit = 64 * 1024;
  // Read directly before the run, so that the growth measured below leaves out what the process
  // had already reached.
  const long rss_before = MaxRssKiB();
  auto r = RunProcess(spec);
  const long grown_kib = MaxRssKiB() - rss_before;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "standard output of \"/bin/sh\" is longer than 65536 bytes; the program was ended");
  // 32 MiB leaves ample room for unrelated growth over the 64 KiB limit, yet is far less than the
  // 256 MiB the child offers.
  EXPECT_LT(grown_kib, 32 * 1024);
  const auto pid = AwaitFile(dir.path() + "/pid");
  ASSERT_TRUE(pid.has_value());
  const pid_t writer = Pids(*pid).at(0);
  EXPECT_TRUE(EndsSoon(writer));
  KillIfRunning(writer);
  // The script uses ";" before its last echo, so the file would appear even if head alone had died
  // on a closed pipe. Its absence shows that the shell was killed as well, and it is checked after
  // the shell has ended, when it can no longer be created.
  EXPECT_FALSE(std::ifstream(dir.path() + "/finished").good());
}

TEST(RunProcess, WhatTheChildLeavesBehindIsKilled) {
  // The sleep lasts the number of seconds in kLingerLimit, long enough that it cannot end by
  // itself within the time allowed below.
  const std::string kSleeper = std::to_string(testsupport::kLingerLimit.count());
  struct Case {
    std::string name;
    std::string script;
  };
  // A background process that still holds a pipe keeps the reader from seeing its end. The rows
  // let the sleeper hold both outputs, standard error alone, and neither; in the last one nothing
  // delays the call, but the sleeper must be ended all the same.
  const Case cases[] = {
      // Without the grace the call would wait for the sleeper, which
      // outlives the bound below.
      {"holds the pipes", "sleep " + kSleeper + " & echo $!; echo sig"},
      {"holds standard error only", "sleep " + kSleeper + " >/dev/null & echo $!; echo sig"},
      {"let go of the pipes", "sleep " + kSleeper + " >/dev/null 2>&1 & echo $!; echo sig"},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = RunOk(Sh(c.script));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, testsupport::kWaitLimit) << c.name;
    // Killing the leftover must not change the result of the shell, which had already exited with
    // 0.
    EXPECT_EQ(r.exit_status, 0) << c.name;
    const std::vector<pid_t> pids = Pids(r.out);
    ASSERT_EQ(pids.size(), 1u) << c.name << ": " << r.out;
    // The pid is not known beforehand, so it is parsed from the output and the expected text is
    // rebuilt from it; this also proves that nothing written before the shell's exit was lost.
    EXPECT_EQ(r.out, std::to_string(pids[0]) + "\nsig\n") << c.name;
    EXPECT_TRUE(EndsSoon(pids[0])) << c.name;
    KillIfRunning(pids[0]);
  }
}

// Covers a caller that dies while RunProcess is still waiting and so cannot finish the call in the
// usual way.
TEST(RunProcess, ChildGroupEndsWithAnInterruptedCaller) {
  // The caller is a forked copy of this test that runs a long child and
  // is then sent the signal; its child and grandchild must go with it.
  const std::string script =
      "sleep 1800 & echo \"$$ $!\" > \"$1/pids.tmp\" && mv \"$1/pids.tmp\" \"$1/pids\"; wait";
  struct Case {
    std::string name;
    int sig;
  };
  // SIGKILL cannot be caught: the kernel and the child's guard end them.
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP},
                        {"SIGQUIT", SIGQUIT}, {"SIGKILL", SIGKILL}};
  for (const auto& c : cases) {
    TempDir dir;
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0) << c.name;
    if (caller == 0) {
      // The copy leaves through _exit, so it neither runs the remaining tests nor destroys its
      // TempDir, which would remove the directory the parent is still using.
      auto r = RunProcess({"/bin/sh", {"-c", script, "sh", dir.path()}, std::nullopt, ""});
      ::_exit(r.has_value() ? 0 : 1);
    }
    // Once the file is there, both shell and sleeper are running. A signal sent earlier could end
    // the caller before it had anything to take with it.
    const auto text = AwaitFile(dir.path() + "/pids");
    // Without the file the list is empty instead of ending the test here, so the caller is still
    // signalled and reaped below.
    const std::vector<pid_t> pids = text ? Pids(*text) : std::vector<pid_t>{};
    EXPECT_EQ(pids.size(), 2u) << c.name;
    ::kill(caller, c.sig);
    int status = 0;
    ASSERT_EQ(::waitpid(caller, &status, 0), caller) << c.name;
    // The caller must die of the signal itself. A handler that cleaned up and then exited normally
    // would fail here, because whoever waits for the caller could no longer see that it was
    // interrupted.
    EXPECT_TRUE(WIFSIGNALED(status)) << c.name << ": status " << status;
    EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, c.sig) << c.name;
    for (const pid_t p : pids) {
      EXPECT_TRUE(EndsSoon(p)) << c.name << ": pid " << p;
      KillIfRunning(p);
    }
  }
}

// The stand-in custody signer, checked against signatures computed apart
// from it: RFC 8032 test vectors and an attestation-shaped message signed
// with a throwaway Ed25519 implementation and with the openssl command.
constexpr char kRfcSeed1[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kRfcSig1[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
constexpr char kRfcSeed2[] = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr char kRfcSig2[] =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
constexpr char kTestSeed[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// After the leading tag, each field follows its own length: 15 for "morvak/v1alpha2", 12 for
// "DeliveryPlan", 7 for "planner" and 1 for "0".
constexpr char kPlanMessage[] =
    "morvak.attestation.v2 15 morvak/v1alpha2 12 DeliveryPlan 64 "
    "64879f7d6b960a01909762d911a32d4582c20010c5641ee90278b644a9e3b525 7 planner 64 "
    "afc9b31d9f3f3645ae563606e1ddbe4b0e72b247e3bc9dff6251f5ee8961ae48 1 0 64 "
    "2c70e12b7a0646f92279f427c7b38e7334d8e5389cff167a1dc30e73f826b683 7 ed25519";
constexpr char kPlanSig[] =
    "e6ab6a375391d4be3dbc18c06c319b0fea3ee976171ee6ca52b1cb4289f053eec6e623786d6119d2e6a6f50401ba4be3cf893e7dac9658b22347247d5706bf06";

// The message travels as one line of hex digits, so an empty message is a lone line feed. The
// environment holds just these two entries, which keeps settings of the test process away from the
// signer.
ProcessSpec SignerSpec(const std::string& seed, const std::string& message, const std::string& mode = "ok") {
  return {testsupport::TestSignerPath(),
          {},
          std::vector<std::string>{"MORVAK_TEST_SIGNER_SEED=" + seed, "MORVAK_TEST_SIGNER_MODE=" + mode},
          HexEncode(message) + "\n"};
}

TEST(TestSigner, SignsTheDecodedLine) {
  struct Case {
    std::string seed;
    std::string message;
    std::string sig;
  };
  // The first message is empty, which is valid input as long as its line feed is there.
  const Case cases[] = {
      {kRfcSeed1, "", kRfcSig1},
      {kRfcSeed2, "\x72", kRfcSig2},
      {kTestSeed, kPlanMessage, kPlanSig},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunOk(SignerSpec(c.seed, c.message));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, c.sig + std::string("\n"));
    EXPECT_EQ(r.err, "");
  }

  TempDir dir;
  // With an empty environment the seed can come from nowhere but the file, whose final line feed
  // must not count as part of it. The mode is unset too, and the signer then signs as it does for
  // "ok".
  writeFile(dir, "seed", std::string(kTestSeed) + "\n", 0600);
  const ProcessResult r = RunOk({testsupport::TestSignerPath(), {"--seed-file", dir.path() + "/seed"},
                                 std::vector<std::string>{}, HexEncode(kPlanMessage) + "\n"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, kPlanSig + std::string("\n"));
}

TEST(TestSigner, ModesMisbehaveAsAsked) {
  const std::string sig = kPlanSig;
  std::string upper = sig;
  // toupper is undefined for negative values, hence the detour through unsigned char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string mode;
    int status;
    std::string out;
    std::string err;
  };
  // RunProcess must hand back what the signer wrote without trimming or judging it; that is left
  // to whoever reads the signature. A proper one has 128 digits: "short" has 126, "long" 130,
  // "odd" 127, and "nonhex" keeps the length but ends in "g".
  const Case cases[] = {
      {"upper", 0, upper + "\n", ""},
      {"padded", 0, " \t\n" + sig + "\n\n \t\n", ""},
      {"short", 0, sig.substr(0, 126) + "\n", ""},
      {"long", 0, sig + "00\n", ""},
      {"odd", 0, sig.substr(0, 127) + "\n", ""},
      {"nonhex", 0, sig.substr(0, 127) + "g\n", ""},
      {"trailing", 0, sig + "\nmore\n", ""},
      {"empty", 0, "", ""},
      {"fail", 3, "", "test signer: refusing to sign\n"},
      {"signal", -1, "", ""},
      {"noread", 4, "", "test signer: closed standard input unread\n"},
      {"echo-input", 0, HexEncode(kPlanMessage) + "\n", ""},
      {"bogus", 2, "", "test signer: unknown MORVAK_TEST_SIGNER_MODE bogus\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunOk(SignerSpec(kTestSeed, kPlanMessage, c.mode));
    EXPECT_EQ(r.exit_status, c.status) << c.mode;
    EXPECT_EQ(r.out, c.out) << c.mode;
    EXPECT_EQ(r.err, c.err) << c.mode;
  }

  // bigerr: byte i of its standard error is the 37-character pattern's i % 37.
  const std::string pattern = "0123456789abcdefghijklmnopqrstuvwxyz\n";
  std::string full;
  for (std::size_t i = 0; i < 100000; ++i) full += pattern[i % pattern.size()];
  const ProcessResult r = RunOk(SignerSpec(kTestSeed, kPlanMessage, "bigerr"));
  EXPECT_EQ(r.exit_status, 3);
  // 100000 - 2 * 32768 = 34464 bytes are left out. The head ends at byte 32767, and 32767 % 37 =
  // 22 is the letter "m", so a line feed has to be put before the marker.
  EXPECT_EQ(r.err, full.substr(0, kStderrKeepEnd) + "\n[... 34464 bytes of standard error omitted ...]\n" +
                       full.substr(100000 - kStderrKeepEnd));

  // linger: signs, while a child it forked holds both outputs until killed.
  const ProcessResult lingered = RunOk(SignerSpec(kTestSeed, kPlanMessage, "linger"));
  EXPECT_EQ(lingered.exit_status, 0);
  EXPECT_EQ(lingered.out, sig + "\n");
  const std::string prefix = "test signer: lingering child ";
  // rfind with position 0 can match at the start alone, which makes this a prefix test. It is an
  // ASSERT because the substr below relies on the prefix being there.
  ASSERT_EQ(lingered.err.rfind(prefix, 0), 0u) << lingered.err;
  const std::vector<pid_t> pids = Pids(lingered.err.substr(prefix.size()));
  ASSERT_EQ(pids.size(), 1u) << lingered.err;
  EXPECT_EQ(lingered.err, prefix + std::to_string(pids[0]) + "\n");
  EXPECT_TRUE(EndsSoon(pids[0]));
  KillIfRunning(pids[0]);

  // flood: the signature line and then zeros, far beyond any bound.
  ProcessSpec flood = SignerSpec(kTestSeed, kPlanMessage, "flood");
  // The valid signature line at the start does not save the run: passing the limit discards all
  // output and leaves just the error.
  flood.stdout_limit = 1024 * 1024;
  auto flooded = RunProcess(flood);
  ASSERT_FALSE(flooded.has_value());
  EXPECT_EQ(flooded.error().message(), "standard output of \"" + testsupport::TestSignerPath() +
                                           "\" is longer than 1048576 bytes; the program was ended");
}

TEST(TestSigner, RefusesInputOffTheProtocol) {
  // In order: no line at all, a missing line feed, an extra empty line, an upper-case digit, an
  // odd number of digits, characters that are not hex, and a second line. A lone line feed is
  // missing here because it stands for the empty message.
  for (const std::string input : {"", "00", "00\n\n", "0A\n", "0\n", "zz\n", "00\nff\n"}) {
    ProcessSpec spec = SignerSpec(kTestSeed, "");
    spec.stdin_data = input;
    const ProcessResult r = RunOk(spec);
    EXPECT_EQ(r.exit_status, 2) << input;
    EXPECT_EQ(r.out, "") << input;
  }
  ProcessSpec no_seed = SignerSpec(kTestSeed, "x");
  // An empty list gives the signer no variables, whereas nullopt would let it inherit ours. The
  // input is still well formed, so the missing seed is the sole reason to refuse.
  no_seed.env = std::vector<std::string>{};
  const ProcessResult r = RunOk(no_seed);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "test signer: no seed: set MORVAK_TEST_SIGNER_SEED or pass --seed-file\n");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak
