#include "cmd/morvak/guard.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/format.h"
#include "platform/library.h"

namespace morvak::cli {

void refuseException(Output& err, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    say(err, "REFUSING: out of memory\n");
  } catch (const std::exception& e) {
    say(err, "REFUSING: unexpected failure: " + TerminalSafe(e.what()) + "\n");
  } catch (...) {
    say(err, "REFUSING: unexpected failure\n");
  }
}

namespace {

[[noreturn]] void terminateRefusing() {
  FdOutput err(STDERR_FILENO, "/dev/stderr");
  if (const std::exception_ptr failure = std::current_exception()) {
    refuseException(err, failure);
  } else {
    say(err, "REFUSING: unexpected failure\n");
  }
  // No destructors, no atexit handlers: the process is in no state to run them.
  ::_exit(kExitRefused);
}

[[noreturn]] void missingLibraryRefusing(const Error& failure) {
  FdOutput err(STDERR_FILENO, "/dev/stderr");
  say(err, "REFUSING: " + TerminalSafe(failure.message()) + "\n");
  ::_exit(kExitRefused);
}

}  // namespace

void refuseOnTerminate() { std::set_terminate(terminateRefusing); }

void refuseOnMissingLibrary() { SetLibraryFailureHandler(missingLibraryRefusing); }

}  // namespace morvak::cli
