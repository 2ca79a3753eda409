// What stands between the program and an abort: an exception that escapes a
// verb (allocation failure is the one to expect; our code throws none) ends
// in one refusal line and kExitRefused instead of std::terminate's abort.
#pragma once

#include <exception>
#include <new>

#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"

namespace morvak::cli {

// The line for an exception: "REFUSING: out of memory" for std::bad_alloc,
// "REFUSING: unexpected failure: <what>" for another std::exception (its
// text escaped as refusals are), "REFUSING: unexpected failure" for anything
// else; with a line end. Allocates nothing for std::bad_alloc.
void refuseException(Output& err, const std::exception_ptr& failure);

// body's exit code, or kExitRefused after refuseException on err when an
// exception escapes it.
template <class Body>
int refuseEscapes(Output& err, Body&& body) {
  try {
    return body();
  } catch (...) {
    refuseException(err, std::current_exception());
    return kExitRefused;
  }
}

// Makes std::terminate, reached when an exception meets a noexcept
// function on its way out, write refuseException's line to standard error
// and end the process with kExitRefused, not an abort.
void refuseOnTerminate();

// Makes a library loaded at its first use that cannot be loaded where no
// failure can be returned (libcrypto asked for a digest, ICU about a
// character) write one refusal line naming it to standard error and end
// the process with kExitRefused.
void refuseOnMissingLibrary();

}  // namespace morvak::cli
