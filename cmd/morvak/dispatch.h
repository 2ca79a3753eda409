// The top-level dispatch: help, `version`, and the noun table that picks the
// operation of a noun and a verb, holds each verb's synopsis and description
// (from which both the help text and the verb's own usage line are made) and
// each noun's message for a verb it does not have, which lists the noun's
// verbs in table order.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cmd/morvak/environment.h"
#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"

namespace morvak::cli {

// The usage text, written by help and on usage faults: the title, every
// verb's synopsis and description in noun-table order, and the exit codes.
// A synopsis starts with two blanks and its continuation lines with nine;
// each description starts at column 51, on the synopsis' line when that is
// one line of at most 48 characters, else on lines of its own.
const std::string& usageText();

// Writes the usage text to err.
void usage(Output& err);

// The verb's synopsis as one line ("plan compile --engine DIGEST ..."),
// its continuation breaks joined by blanks; empty for a verb not in the
// table.
std::string verbSynopsis(std::string_view noun, std::string_view verb);

// Writes "usage: morvak " and the verb's synopsis as one line to err; gives
// kExitUsage.
int verbUsage(Output& err, std::string_view noun, std::string_view verb);

// One verb: its word and its operation, which receives the words after the
// verb. A null operation is a verb this build does not carry: it refuses
// with "<noun> <verb> is not available in this build".
using VerbOperation = int (*)(Words words, Output& out, Output& err);
// A verb that also reads the invocation's environment or time of day.
using InvocationOperation = int (*)(Words words, Invocation& invocation, Output& out, Output& err);
struct Verb {
  std::string_view name;
  VerbOperation operation;
  InvocationOperation withInvocation;  // used instead of operation when set
  // After "morvak ": options as the parser takes them (a required one bare,
  // an optional one in brackets, a repeatable one marked), then the words;
  // a line feed marks where the help text continues it on another line.
  std::string_view synopsis;
  // What the verb does, for the help text; a line feed starts a second line.
  std::string_view description;
};

struct Noun {
  std::string_view name;
  std::span<const Verb> verbs;
  // The help text puts an empty line before this noun's verbs.
  bool startsGroup;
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
