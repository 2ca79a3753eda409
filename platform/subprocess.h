// Runs an outside program to its end: no shell, no time limit, standard
// input fed while standard output and error are drained. The program runs in
// a process group of its own, which never outlives the run: what is left of
// it once the program has exited is killed, and so is all of it when this
// process is interrupted, quit or terminated (platform/child_groups.h), or
// ends in any other way, SIGKILL included: the program itself is then killed
// by the kernel, and what it started by a guard in its group that watches
// for this process's end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace morvak {

struct ProcessSpec {
  // A path (anything holding "/") is used as written; a bare name is looked
  // up in this process's PATH, whatever env says.
  std::string program;
  // The arguments after the program name; argv[0] is `program` itself.
  std::vector<std::string> args;
  // Absent: the child inherits this process's environment. Present, even
  // empty: exactly these "NAME=value" entries.
  std::optional<std::vector<std::string>> env;
  // Written whole to the child's standard input, which is then closed. A
  // child that exits or closes it early is not an error.
  std::string stdin_data;
  // At most this many bytes of standard output are taken; the first byte
  // beyond them ends the run as an error, the rest unread and the child's
  // group killed. Absent: no bound.
  std::optional<std::size_t> stdout_limit = std::nullopt;
  // The same for standard error: beyond it the run ends as an error and
  // the group is killed. Absent: no bound, and the child may write for as
  // long as it likes (only its ends are kept, see ProcessResult::err).
  std::optional<std::size_t> stderr_limit = std::nullopt;
};

struct ProcessResult {
  // The exit status, or -1 when the child was ended by a signal.
  int exit_status = 0;
  // Standard output, whole: what was written before the pipe closed, or
  // before kExitGraceMs ran out after the child's exit.
  std::string out;
  // Standard error, whole up to kStderrKeepWhole bytes; a longer one keeps
  // its first and last kStderrKeepEnd bytes with the StderrOmittedLine
  // marker on a line of its own between them (a line feed is added before it
  // only when the first part does not already end with one).
  std::string err;
  // The signal that ended the child, or 0 when it exited.
  int term_signal = 0;
};

// How long the output pipes are still read once the child itself has
// exited; a process it started that keeps them open is not waited for.
inline constexpr int kExitGraceMs = 200;

inline constexpr std::size_t kStderrKeepEnd = 32 * 1024;
inline constexpr std::size_t kStderrKeepWhole = 2 * kStderrKeepEnd;

// The line put between the kept ends of a long standard error, without its
// line feed: "[... 123 bytes of standard error omitted ...]".
std::string StderrOmittedLine(std::size_t omitted);

// Starts the program and waits for it to exit. Errors are only failures to
// run it at all (not found, not startable, a pipe failure) and standard
// output or error beyond its limit; a nonzero exit status or a signal is a
// result.
// Blocks for as long as the child runs. Once it has exited, every process
// left in its group is killed.
Result<ProcessResult> RunProcess(const ProcessSpec& spec);

}  // namespace morvak
