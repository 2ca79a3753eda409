#include "cmd/morvak/dispatch.h"

#include <signal.h>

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

// The text is fixed, not derived from the option sets: where a synopsis and
// a verb's own rules differ, the verb's rules govern what it accepts.
const std::string_view kUsageText =
    "morvak — compile, admit, reconcile and prove one delivery transaction\n"
    "\n"
    "  morvak project inspect [--root DIR]              what this repository's .morvak/ declares\n"
    "  morvak project verify [--root DIR] --installation FILE --policy FILE\n"
    "                                                   bind that declaration to the installation and its policy\n"
    "\n"
    "  morvak plan compile <catalog> <policy> <input>   compile a reviewed change into an immutable plan\n"
    "  morvak plan attest --epoch DIGEST --key-id DIGEST --signer CMD <plan>\n"
    "                                                   produce a planner attestation over a compiled plan\n"
    "  morvak plan check --engine DIGEST --store DIR --bundle FILE --prior-snapshot DIGEST\n"
    "         --epoch DIGEST --key-id DIGEST --signer CMD <catalog> <policy> <input>\n"
    "                                                   compile, attest, and store one advisory check\n"
    "  morvak plan verify <plan>                        revalidate a plan and report its content identity\n"
    "  morvak check status --store DIR --engine DIGEST --bundle FILE <check-identity> <policy> <environment>\n"
    "                                                   derive a saved advisory check's live status\n"
    "  morvak plan render <plan>                        the reviewer's blast-radius view, as Markdown\n"
    "  morvak plan compare --plan FILE --bundle FILE [--observation FILE]...\n"
    "                                                   match a plan's declared effects against verified observations\n"
    "  morvak observation observe --kind KIND --observer ID --api-base URL --token-env VAR\n"
    "         [--username-env VAR] --epoch DIGEST --key-id DIGEST --signer CMD <check> <owner/repo> <locator>\n"
    "                                                   read one real fact (pull-head, branch-head, commit-status,\n"
    "                                                   or manifest-digest) and sign it\n"
    "  morvak observation attest --epoch DIGEST --key-id DIGEST --signer CMD <observation>\n"
    "                                                   produce an observer attestation over a submitted fact\n"
    "  morvak trust build --pubkey ROLE=HEXFILE (repeatable) --scope SCOPE [--previous-epoch DIGEST]\n"
    "                                                   assemble an unattested trust bundle draft from public keys\n"
    "  morvak trust attest --epoch DIGEST --key-id DIGEST --signer CMD <bundle-draft>\n"
    "                                                   produce a trust-root attestation over a bundle draft\n"
    "  morvak genesis plan --catalog FILE --policy FILE --trust-bundle FILE --source COMMIT --scope SCOPE\n"
    "         [--observations DIR] [--artifacts DIR] [--cursors FILE] [--debt FILE]\n"
    "                                                   assemble an unattested, deterministic genesis candidate\n"
    "  morvak genesis attest --role planner|plan-signer --bundle FILE\n"
    "         --epoch DIGEST --key-id DIGEST --signer CMD <candidate>\n"
    "                                                   produce one required attestation over a genesis candidate\n"
    "  morvak genesis import --backend local|s3 [--store DIR] [--s3-... flags]\n"
    "         --candidate FILE --candidate-attestation FILE (repeatable)\n"
    "         --policy FILE --trust-bundle FILE [--observations DIR] [--artifacts DIR]\n"
    "         --epoch DIGEST --key-id DIGEST --signer CMD\n"
    "                                                   the reviewed, fail-closed genesis import\n"
    "\n"
    "  morvak record inspect <record>                   the kind, identity and canonical bytes of one record\n"
    "  morvak record verify <record> <bundle> <attestation>...\n"
    "                                                   prove a record's attestations against a trust bundle\n"
    "\n"
    "  morvak state inspect --store DIR <scope>         the canonical head, rebuilt from the chain\n"
    "  morvak state verify --store DIR <scope> [--trust BUNDLE]\n"
    "                                                   rebuild and require every record's attestations\n"
    "  morvak run inspect --store DIR <scope> <run>     one run's stages and what each is waiting on\n"
    "\n"
    "  morvak worker verify-ticket <ticket> <bundle> <attestation>...\n"
    "                                                   prove a stage ticket before a provider acts on it\n"
    "\n"
    "  morvak artifact verify <artifact> <provenance>   prove a trusted artifact's digest and provenance\n"
    "\n"
    "  morvak version                                   this build and the protocol it speaks\n"
    "\n"
    "Effects belong to providers. This binary computes and reads; it never performs a delivery effect, and\n"
    "it has no verb that selects work from repository content.\n"
    "\n"
    "Exit codes:\n"
    "  0  answered, or converged\n"
    "  1  answered, and the answer refuses — unproven, unadmissible, or absent\n"
    "  2  usage\n";

void usage(Output& err) { say(err, kUsageText); }

namespace {

constexpr Verb kProjectVerbs[] = {{"inspect", projectInspect}, {"verify", projectVerify}};
constexpr Verb kPlanVerbs[] = {{"compile", planCompile}, {"attest", planAttest}, {"check", planCheck},
                               {"verify", planVerify},   {"render", planRender}, {"compare", planCompare}};
constexpr Verb kCheckVerbs[] = {{"status", checkStatus}};
constexpr Verb kObservationVerbs[] = {{"observe", nullptr, observationObserve},
                                      {"attest", nullptr, observationAttest}};
constexpr Verb kTrustVerbs[] = {{"build", trustBuild}, {"attest", trustAttest}};
constexpr Verb kGenesisVerbs[] = {{"plan", genesisPlan}, {"attest", genesisAttest}, {"import", nullptr, genesisImport}};
constexpr Verb kRecordVerbs[] = {{"inspect", recordInspect}, {"verify", recordVerify}};
constexpr Verb kStateVerbs[] = {{"inspect", nullptr, stateInspect}, {"verify", nullptr, stateVerify}};
constexpr Verb kRunVerbs[] = {{"inspect", runInspect}};
constexpr Verb kWorkerVerbs[] = {{"verify-ticket", workerVerifyTicket}};
constexpr Verb kArtifactVerbs[] = {{"verify", artifactVerify}};

constexpr Noun kNouns[] = {
    {"project", kProjectVerbs, "unknown project verb %q — expected inspect or verify\n"},
    {"plan", kPlanVerbs, "unknown plan verb %q — expected compile, attest, check, verify, render or compare\n"},
    {"check", kCheckVerbs, "unknown check verb %q — expected status\n"},
    {"observation", kObservationVerbs, "unknown observation verb %q — expected observe or attest\n"},
    {"trust", kTrustVerbs, "unknown trust verb %q — expected build or attest\n"},
    {"genesis", kGenesisVerbs, "unknown genesis verb %q — expected plan, attest or import\n"},
    {"record", kRecordVerbs, "unknown record verb %q — expected inspect or verify\n"},
    {"state", kStateVerbs, "unknown state verb %q — expected inspect or verify\n"},
    {"run", kRunVerbs, "unknown run verb %q — expected inspect\n"},
    {"worker", kWorkerVerbs, "unknown worker verb %q — expected verify-ticket\n"},
    {"artifact", kArtifactVerbs, "unknown artifact verb %q — expected verify\n"},
};

int dispatchVerb(const Noun& noun, const std::string& verb, Words words, Invocation& invocation, Output& out,
                 Output& err) {
  for (const Verb& v : noun.verbs) {
    if (v.name != verb) continue;
    if (v.withInvocation != nullptr) return v.withInvocation(words, invocation, out, err);
    if (v.operation == nullptr) return refuse(err, "%s %s is not available in this build", noun.name, v.name);
    return v.operation(words, out, err);
  }
  say(err, Sprintf(noun.unknownVerb, verb));
  return kExitUsage;
}

}  // namespace

std::span<const Noun> nounTable() { return kNouns; }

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
  FdOutput out(1, "/dev/stdout");
  FdOutput err(2, "/dev/stderr");
  return refuseEscapes(err, [&] {
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    Invocation invocation{Environment::OfProcess(), &clock};
    return run(args, invocation, out, err);
  });
}

int run(std::span<const std::string> args, Invocation& invocation, Output& out, Output& err) {
  if (args.empty()) {
    usage(err);
    return kExitUsage;
  }
  const std::string& first = args[0];
  if (first == "-h" || first == "help" || first == "--help") {
    usage(err);
    return kExitOk;
  }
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
    if (noun.name == first) return dispatchVerb(noun, args[1], args.subspan(2), invocation, out, err);
  }
  say(err, Sprintf("unknown noun %q\n\n", first));
  usage(err);
  return kExitUsage;
}

}  // namespace morvak::cli
