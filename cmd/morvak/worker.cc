/*
 * Proves a stage ticket for a provider and prints what it grants. The verb loads the ticket, the
 * bundle and the attestations together, settles that the record is a ticket, has the loaded
 * verifier check it against the attestations, and only then flattens its spec into the answer.
 * Each step that fails returns its exit code at once, and out is first used by the last step, so a
 * refused ticket leaves no answer there.
 */
#include "cmd/morvak/worker.h"

#include <string_view>

#include "cmd/morvak/conventions.h"
#include "cmd/morvak/dispatch.h"
#include "cmd/morvak/verify.h"

namespace morvak::cli {
namespace {

// What the verb proves, and what a provider must check besides, for a help
// word given in place of the three files.
constexpr std::string_view kTicketHelp =
    "Proves that <ticket> is a StageTicket record that holds its own rules (attempt equal to fence, inputDigest\n"
    "the SHA-256 of the canonical JSON {\"inputs\":[...]} of its inputs, timeout within 1..86400 seconds,\n"
    "permission grants in order), that every <attestation> verifies under <bundle> and that one of them is a\n"
    "controller's, and answers the authority the ticket grants. It reads no store, so it cannot tell whether the\n"
    "run, the plan or the fence is still current, and effectEnvelope is a digest it checks for form only. Before\n"
    "acting, a provider also checks that the ticket's run is a DeliveryRun record stored and attested by the\n"
    "controller, whose plan is the ticket's plan and whose stages hold the ticket's stage, and that the ticket's\n"
    "action, provider, executor, executorArtifact, credentialClass, permissions and timeoutSeconds are those of\n"
    "that stage of that plan, and its inputs the stage's inputs resolved.\n";

bool isHelpWord(std::string_view word) { return word == "-h" || word == "-help" || word == "--help"; }

}  // namespace

// Copies fields and checks nothing, so the caller must have verified the ticket first; identity is
// taken as given, not computed from the ticket.
ticketAuthority authorityOf(const std::string& identity, const delivery::StageTicket& ticket) {
  const delivery::StageTicketSpec& s = ticket.spec;
  ticketAuthority a;
  a.ticket = identity;
  a.run = s.run;
  a.stage = s.stage;
  a.fence = s.fence;
  a.action = s.action;
  a.provider = s.provider;
  a.executor = s.executor;
  a.credentialClass = s.credentialClass;
  a.sourceTree = s.sourceTree;
  a.inputDigest = s.inputDigest;
  a.effectEnvelope = s.effectEnvelope;
  a.permissions = json::List<std::string>::Empty();
  for (const delivery::PermissionGrant& grant : s.permissions) {
    // One entry per prefix and verb: a grant of kubernetes/prod/api with apply and get gives
    // kubernetes/prod/api:apply, then kubernetes/prod/api:get; a grant without verbs gives
    // nothing.
    for (const std::string& verb : grant.verbs) a.permissions.push_back(grant.resourcePrefix + ":" + verb);
  }
  // The answer carries how many predicates there are, not which.
  a.predicates = static_cast<std::int64_t>(s.predicates.size());
  a.timeoutSeconds = s.timeoutSeconds;
  return a;
}

int workerVerifyTicket(Words words, Output& out, Output& err) {
  // One word is a usage fault anyway, so a help word there names no file.
  if (words.size() == 1 && isHelpWord(words[0])) {
    (void)verbUsage(err, "worker", "verify-ticket");
    // The code from verbUsage is dropped because this text has to follow the usage line before the
    // verb returns.
    say(err, kTicketHelp);
    return kExitUsage;
  }
  // A ticket, a bundle and at least one attestation; this also keeps the two indexes and the
  // subspan below in range.
  if (words.size() < 3) return verbUsage(err, "worker", "verify-ticket");
  auto loaded = loadVerification(words[0], words[1], words.subspan(2), err);
  if (!loaded) return loaded.error();
  // The kind is settled before any signature is looked at.
  const auto* ticket = delivery::recordAs<delivery::StageTicket>(loaded->record);
  if (ticket == nullptr) return refuse(err, "this is a %s, not a stage ticket", kindOf(*loaded->record.record));
  const auto identity = loaded->verifier.VerifyRecord(ticket, loaded->attestations);
  if (!identity) return refuse(err, "this ticket is not attested by the controller: %v", identity.error());
  return emit(out, err, authorityOf(*identity, *ticket));
}

}  // namespace morvak::cli
