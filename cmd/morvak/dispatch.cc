/*
 * Maps a command line of noun, verb and further words to the function that runs it, and builds the
 * help from the same tables. programMain prepares signals, streams and the invocation, then calls
 * run, which settles help, version and too few words before it looks up the noun. dispatchVerb
 * then finds the verb in that noun's table and calls its handler, whose exit code run passes back
 * unchanged. Help entries and single-verb usage lines both come from the table synopses, so
 * editing a row changes both.
 */
#include "cmd/morvak/dispatch.h"

#include <signal.h>

#include <string>
#include <string_view>
#include <vector>

#include "cmd/morvak/artifact.h"
#include "cmd/morvak/check.h"
#include "cmd/morvak/conventions.h"
#include "cmd/morvak/genesis.h"
#include "cmd/morvak/genesis_import.h"
#include "cmd/morvak/guard.h"
#include "cmd/morvak/observation.h"
#include "cmd/morvak/plan.h"
#include "cmd/morvak/plan_attest.h"
#include "cmd/morvak/plan_check.h"
#include "cmd/morvak/plan_compare.h"
#include "cmd/morvak/project.h"
#include "cmd/morvak/run.h"
#include "cmd/morvak/state.h"
#include "cmd/morvak/trust.h"
#include "cmd/morvak/verify.h"
#include "cmd/morvak/worker.h"
#include "platform/format.h"

namespace morvak::cli {
namespace {

// In these tables each row sets one of two handler slots and leaves the other null; dispatchVerb
// chooses the form of call by which one is set. Line breaks inside a synopsis or description are
// layout for the help: appendEntry starts a new line at each, while verbSynopsis turns those of a
// synopsis into blanks.
constexpr Verb kProjectVerbs[] = {
    {"inspect", projectInspect, nullptr, "project inspect [--root DIR]", "what this repository's .morvak/ declares"},
    {"verify", projectVerify, nullptr, "project verify [--root DIR] --installation FILE --policy FILE",
     "bind that declaration to the installation and its policy"},
};
constexpr Verb kPlanVerbs[] = {
    {"compile", planCompile, nullptr, "plan compile --engine DIGEST <catalog> <policy> <input>",
     "compile a reviewed change into an immutable plan"},
    {"attest", planAttest, nullptr, "plan attest [--bundle FILE] --epoch DIGEST --key-id DIGEST --signer CMD <plan>",
     "produce a planner attestation over a compiled plan"},
    {"check", nullptr, planCheck,
     "plan check --engine DIGEST --store DIR --bundle FILE --prior-snapshot DIGEST\n"
     "--epoch DIGEST --key-id DIGEST --signer CMD <catalog> <policy> <input>",
     "compile, attest, and store one advisory check"},
    {"verify", planVerify, nullptr, "plan verify <plan>", "revalidate a plan and report its content identity"},
    {"render", planRender, nullptr, "plan render <plan>", "the reviewer's blast-radius view, as Markdown"},
    {"compare", planCompare, nullptr, "plan compare --plan FILE --bundle FILE [--observation FILE]...",
     "match a plan's declared effects against verified observations"},
};
// This noun is separate from the verb check under plan. A verb is looked up only in its own noun's
// table, so names such as verify, inspect and attest can recur.
constexpr Verb kCheckVerbs[] = {
    {"status", checkStatus, nullptr,
     "check status --store DIR --engine DIGEST --bundle FILE <check-identity> <policy> <environment>",
     "prove a stored advisory check and its plan by their\n"
     "planner attestations, then derive its live status\n"
     "from the environment document (the caller's word)"},
};
constexpr Verb kObservationVerbs[] = {
    {"observe", nullptr, observationObserve,
     "observation observe --kind KIND --observer ID --api-base URL --token-env VAR\n"
     "[--username-env VAR] [--bundle FILE] --epoch DIGEST --key-id DIGEST --signer CMD\n"
     "<check> <owner/repo> <locator>",
     kObserveDescription},
    {"attest", nullptr, observationAttest,
     "observation attest [--bundle FILE] --epoch DIGEST --key-id DIGEST --signer CMD <observation>",
     "produce an observer attestation over a submitted fact"},
};
constexpr Verb kTrustVerbs[] = {
    {"build", trustBuild, nullptr,
     "trust build --pubkey ROLE=HEXFILE (repeatable) --scope SCOPE [--previous-epoch DIGEST]",
     "assemble an unattested trust bundle draft from public keys"},
    {"attest", trustAttest, nullptr,
     "trust attest [--bundle FILE] --epoch DIGEST --key-id DIGEST --signer CMD <bundle-draft>",
     "produce a trust-root attestation over a bundle draft"},
};
constexpr Verb kGenesisVerbs[] = {
    {"plan", genesisPlan, nullptr,
     "genesis plan --catalog FILE --policy FILE --trust-bundle FILE --source COMMIT --scope SCOPE\n"
     "[--observations DIR] [--artifacts DIR] [--cursors FILE] [--debt FILE]",
     "assemble an unattested, deterministic genesis candidate"},
    {"attest", genesisAttest, nullptr,
     "genesis attest --role planner|plan-signer --bundle FILE --catalog FILE --policy FILE\n"
     "--epoch DIGEST --key-id DIGEST --signer CMD <candidate>",
     "produce one required attestation over a genesis candidate"},
    {"import", nullptr, genesisImport,
     "genesis import [--backend local|s3] --store DIR\n"
     "[--s3-endpoint URL --s3-region REGION --s3-bucket BUCKET [--s3-prefix PREFIX]]\n"
     "--candidate FILE --candidate-attestation FILE (repeatable)\n"
     "--catalog FILE --policy FILE --trust-bundle FILE [--observations DIR] [--artifacts DIR]\n"
     "--epoch DIGEST --key-id DIGEST --signer CMD",
     "the reviewed, fail-closed genesis import"},
};
constexpr Verb kRecordVerbs[] = {
    {"inspect", recordInspect, nullptr, "record inspect <record>",
     "the kind, identity and canonical bytes of one record"},
    {"verify", recordVerify, nullptr, "record verify <record> <bundle> <attestation>...",
     "prove a record's attestations against a trust bundle"},
};
constexpr Verb kStateVerbs[] = {
    {"inspect", nullptr, stateInspect, "state inspect --store DIR [--trust BUNDLE] <scope>",
     "the canonical head, rebuilt from the chain"},
    {"verify", nullptr, stateVerify, "state verify --store DIR --trust BUNDLE <scope>",
     "prove the chain: each transition's and snapshot's\n"
     "attestations, parent, scope and generation, and\n"
     "that the records it lists are stored (not their\n"
     "attestations or content: the controller's word)"},
};
constexpr Verb kRunVerbs[] = {
    {"inspect", runInspect, nullptr, "run inspect --store DIR <run-identity>",
     "one run's stages and what each is waiting on"},
};
constexpr Verb kWorkerVerbs[] = {
    {"verify-ticket", workerVerifyTicket, nullptr, "worker verify-ticket <ticket> <bundle> <attestation>...",
     "prove a stage ticket before a provider acts on it"},
};
constexpr Verb kArtifactVerbs[] = {
    {"verify", artifactVerify, nullptr, "artifact verify <artifact> <provenance>",
     "prove a trusted artifact's digest and provenance"},
};

// The order here is the order of the help. The last field puts a blank line before the noun, so
// check, observation, trust and genesis stay in one block with plan, and run stays with state.
constexpr Noun kNouns[] = {
    {"project", kProjectVerbs, true},
    {"plan", kPlanVerbs, true},
    {"check", kCheckVerbs, false},
    {"observation", kObservationVerbs, false},
    {"trust", kTrustVerbs, false},
    {"genesis", kGenesisVerbs, false},
    {"record", kRecordVerbs, true},
    {"state", kStateVerbs, true},
    {"run", kRunVerbs, false},
    {"worker", kWorkerVerbs, true},
    {"artifact", kArtifactVerbs, true},
};

// The column every description starts at, and the longest one-line
// synopsis (its two leading blanks counted) that keeps its description on
// its own line.
constexpr std::size_t kDescriptionColumn = 51;
// At 48 characters, padding to column 51 still leaves three blanks before the description.
constexpr std::size_t kInlineSynopsis = 48;

// One help entry: the synopsis lines after "morvak ", then the description.
void appendEntry(std::string& text, std::string_view synopsis, std::string_view description) {
  std::vector<std::string> lines;
  // The body runs at least once, so a synopsis without a line break gives one line. For the last
  // part the count is npos, which substr takes as the rest of the text.
  for (std::size_t start = 0;;) {
    const std::size_t nl = synopsis.find('\n', start);
    const std::string_view part = synopsis.substr(start, nl == std::string_view::npos ? nl : nl - start);
    // The first line carries the program name; later ones get a blank indent of the same width, so
    // they line up under the noun.
    lines.push_back((lines.empty() ? "  morvak " : "         ") + std::string(part));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::vector<std::string_view> said;
  for (std::size_t start = 0;;) {
    const std::size_t nl = description.find('\n', start);
    said.push_back(description.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Both texts must be single lines to share one. For example, "artifact verify <artifact>
  // <provenance>" comes to 48 characters with its prefix and just fits. A longer synopsis, or a
  // description of several lines, sends the whole description below, each line indented to the
  // same column. The resize can only lengthen the line, as the limit is below the column.
  if (lines.size() == 1 && said.size() == 1 && lines[0].size() <= kInlineSynopsis) {
    lines[0].resize(kDescriptionColumn, ' ');
    lines[0] += said[0];
  } else {
    for (std::string_view d : said) lines.push_back(std::string(kDescriptionColumn, ' ') + std::string(d));
  }
  for (const std::string& line : lines) text += line + "\n";
}

std::string buildUsageText() {
  std::string text = "morvak \u2014 compile, admit, reconcile and prove one delivery transaction\n";
  for (const Noun& noun : kNouns) {
    if (noun.startsGroup) text += "\n";
    for (const Verb& verb : noun.verbs) appendEntry(text, verb.synopsis, verb.description);
  }
  text += "\n";
  // Added by hand because run handles version itself, before the noun lookup, and it has no row in
  // the tables.
  appendEntry(text, "version", "this build and the protocol it speaks");
  // The exit codes are written here as digits, not taken from the kExit constants, so a change to
  // those constants has to be repeated in this text.
  text +=
      "\n"
      "Effects belong to providers. This binary computes and reads; it never performs a delivery effect, and\n"
      "it has no verb that selects work from repository content.\n"
      "\n"
      "Exit codes:\n"
      "  0  answered, or converged\n"
      "  1  answered, and the answer refuses \u2014 unproven, unadmissible, or absent\n"
      "  2  usage\n";
  return text;
}

// Finds the verb in one noun's table and returns what its handler returns. words starts after the
// verb, so a handler sees neither noun nor verb. An unknown verb gets a single line listing the
// names this noun accepts, not the full help.
int dispatchVerb(const Noun& noun, const std::string& verb, Words words, Invocation& invocation, Output& out,
                 Output& err) {
  for (const Verb& v : noun.verbs) {
    if (v.name != verb) continue;
    // Tested first, so this form would win if a row set both handlers. It also passes on the
    // environment and clock that programMain put in the invocation.
    if (v.withInvocation != nullptr) return v.withInvocation(words, invocation, out, err);
    // With neither handler set, the verb is known but cannot run: that is a refusal, not a usage
    // error, and its help entry stays.
    if (v.operation == nullptr) return refuse(err, "%s %s is not available in this build", noun.name, v.name);
    return v.operation(words, out, err);
  }
  std::vector<std::string_view> verbs;
  for (const Verb& v : noun.verbs) verbs.push_back(v.name);
  say(err, Sprintf("unknown %s verb %q \u2014 expected %s\n", noun.name, verb, JoinWordsOr(verbs, " or ")));
  return kExitUsage;
}

}  // namespace

// Built on the first call and kept until the process ends, so the returned reference stays valid.
// The language makes the initialisation of a local static safe against concurrent first calls.
const std::string& usageText() {
  static const std::string text = buildUsageText();
  return text;
}

void usage(Output& err) { say(err, usageText()); }

// The span views a table with static storage, so callers may keep it.
std::span<const Noun> nounTable() { return kNouns; }

// The synopsis on one line, without "morvak " in front. For genesis plan, the break after "--scope
// SCOPE" becomes a blank before "[--observations DIR]". A noun or verb that is not in the tables
// gives an empty string.
std::string verbSynopsis(std::string_view noun, std::string_view verb) {
  for (const Noun& n : kNouns) {
    if (n.name != noun) continue;
    for (const Verb& v : n.verbs) {
      if (v.name != verb) continue;
      std::string line(v.synopsis);
      for (char& c : line) {
        if (c == '\n') c = ' ';
      }
      return line;
    }
  }
  return "";
}

// The names must be spelt as in the tables; otherwise usageLine receives an empty synopsis.
int verbUsage(Output& err, std::string_view noun, std::string_view verb) {
  return usageLine(err, verbSynopsis(noun, verb));
}

// For callers with no environment or clock to pass: a verb that takes an Invocation gets a
// default-constructed one.
int run(std::span<const std::string> args, Output& out, Output& err) {
  Invocation none;
  return run(args, none, out, err);
}

int programMain(int argc, char** argv, const WallClock& clock) {
  // A write into a closed pipe then fails with EPIPE and is reported as any
  // failed write is, rather than ending the process by a signal.
  ::signal(SIGPIPE, SIG_IGN);
  refuseOnTerminate();
  refuseOnMissingLibrary();
  // Both streams are made outside the lambda because refuseEscapes needs err as well as the code
  // it runs.
  FdOutput out(1, "/dev/stdout");
  FdOutput err(2, "/dev/stderr");
  return refuseEscapes(err, [&] {
    // With an argc of 0 there is no program name to skip and the range is empty. The words are
    // copied into args, which must outlive the call to run, since run takes only a span over them.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Holds the clock by pointer, so the caller's clock has to live until run returns.
    Invocation invocation{Environment::OfProcess(), &clock};
    return run(args, invocation, out, err);
  });
}

// The order of the checks matters: help and version are valid as single words, so they come before
// the rule that refuses a lone word. The help text goes to err even when it was asked for; only
// the exit code tells a request from a mistake.
int run(std::span<const std::string> args, Invocation& invocation, Output& out, Output& err) {
  if (args.empty()) {
    usage(err);
    return kExitUsage;
  }
  const std::string& first = args[0];
  // Words after a help word are ignored, so "help plan" prints the full text too.
  if (first == "-h" || first == "help" || first == "--help") {
    usage(err);
    return kExitOk;
  }
  // version takes no further words; with any, it is a usage error.
  if (first == "version") {
    if (args.size() == 1) return reportIdentity(out, err);
    usage(err);
    return kExitUsage;
  }
  // One word names nothing to run; no message names it.
  if (args.size() == 1) {
    usage(err);
    return kExitUsage;
  }
  for (const Noun& noun : kNouns) {
    // At least two words are present by now, so args[1] exists and subspan(2) is valid, though
    // empty when nothing follows the verb.
    if (noun.name == first) return dispatchVerb(noun, args[1], args.subspan(2), invocation, out, err);
  }
  // Unlike an unknown verb, an unknown noun is followed by the full help, since there is no single
  // table to list names from.
  say(err, Sprintf("unknown noun %q\n\n", first));
  usage(err);
  return kExitUsage;
}

}  // namespace morvak::cli
