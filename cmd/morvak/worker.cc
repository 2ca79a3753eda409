#include "cmd/morvak/worker.h"

#include "cmd/morvak/conventions.h"
#include "cmd/morvak/verify.h"

namespace morvak::cli {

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
    for (const std::string& verb : grant.verbs) a.permissions.push_back(grant.resourcePrefix + ":" + verb);
  }
  a.predicates = static_cast<std::int64_t>(s.predicates.size());
  a.timeoutSeconds = s.timeoutSeconds;
  return a;
}

int workerVerifyTicket(Words words, Output& out, Output& err) {
  if (words.size() < 3) return usageLine(err, "worker verify-ticket <ticket> <bundle> <attestation>...");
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
