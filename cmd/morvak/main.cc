// The morvak program: the words after the program name, standard output and
// standard error go to run, whose result is the exit code.
#include <signal.h>

#include <string>
#include <vector>

#include "cmd/morvak/dispatch.h"
#include "cmd/morvak/guard.h"
#include "cmd/morvak/output.h"
#include "platform/allocator.h"

int main(int argc, char** argv) {
  morvak::RetainFreedMemory();
  // A write into a closed pipe then fails with EPIPE and is reported as any
  // failed write is, rather than ending the process by a signal.
  ::signal(SIGPIPE, SIG_IGN);
  morvak::cli::refuseOnTerminate();
  morvak::cli::FdOutput out(1, "/dev/stdout");
  morvak::cli::FdOutput err(2, "/dev/stderr");
  return morvak::cli::refuseEscapes(err, [&] {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return morvak::cli::run(args, out, err);
  });
}
