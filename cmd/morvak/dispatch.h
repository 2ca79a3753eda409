// The top-level dispatch: help, `version`, and the noun table that picks the
// operation of a noun and a verb and holds each noun's message for a verb it
// does not have.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cmd/morvak/environment.h"
#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"

namespace morvak::cli {

// The fixed usage text (63 lines), written by help and on usage faults.
extern const std::string_view kUsageText;

// Writes the usage text to err.
void usage(Output& err);

// One verb: its word and its operation, which receives the words after the
// verb. A null operation is a verb this build does not carry: it refuses
// with "<noun> <verb> is not available in this build".
using VerbOperation = int (*)(Words words, Output& out, Output& err);
// A verb that also reads the invocation's environment or time of day.
using InvocationOperation = int (*)(Words words, Invocation& invocation, Output& out, Output& err);
struct Verb {
  std::string_view name;
  VerbOperation operation;
  InvocationOperation withInvocation = nullptr;  // used instead of operation when set
};

struct Noun {
  std::string_view name;
  std::span<const Verb> verbs;
  // The message for any other verb word, with %q for that word.
  std::string_view unknownVerb;
};

// The 11 nouns, in the order the usage text introduces them.
std::span<const Noun> nounTable();

// Runs one invocation: args are the words after the program name. Keeps no
// state, reads no standard input, writes only to out and err, and gives the
// process's exit code.
int run(std::span<const std::string> args, Invocation& invocation, Output& out, Output& err);
// The same with no environment variables at all and the system's time.
int run(std::span<const std::string> args, Output& out, Output& err);

// The program: the words after argv[0], this process's environment, clock,
// standard output and standard error go to run; SIGPIPE is ignored and an
// escaping exception ends in one refusal line. Gives the exit code.
int programMain(int argc, char** argv, const WallClock& clock);

}  // namespace morvak::cli
