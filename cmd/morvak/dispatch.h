// The top-level dispatch: help, `version`, and the noun table that picks the
// operation of a noun and a verb and holds each noun's message for a verb it
// does not have.
#pragma once

#include <span>
#include <string>
#include <string_view>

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
struct Verb {
  std::string_view name;
  VerbOperation operation;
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
int run(std::span<const std::string> args, Output& out, Output& err);

}  // namespace morvak::cli
