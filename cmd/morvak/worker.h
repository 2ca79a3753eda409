// `worker verify-ticket`: proves a stage ticket with the attestations given
// beside it and reports the authority it grants, so a provider can check a
// ticket before it acts on it. No store is read, so whether the ticket's
// run, plan or fence is still current is not known here.
#pragma once

#include <cstdint>
#include <string>

#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"
#include "delivery/json/describe.h"
#include "delivery/ledger/runs.h"

namespace morvak::cli {

// The answer of `worker verify-ticket`: what the ticket lets its provider do.
struct ticketAuthority {
  std::string ticket;  // the ticket's record identity
  std::string run;
  std::string stage;
  std::int64_t fence = 0;
  std::string action;
  std::string provider;
  std::string executor;
  std::string credentialClass;
  std::string sourceTree;
  std::string inputDigest;
  std::string effectEnvelope;
  json::List<std::string> permissions;  // "<resource prefix>:<verb>", grants in order, then their verbs in order
  std::int64_t predicates = 0;
  std::int64_t timeoutSeconds = 0;
  MORVAK_JSON(ticketAuthority, ticket, run, stage, fence, action, provider, executor, credentialClass, sourceTree,
              inputDigest, effectEnvelope, permissions, predicates, timeoutSeconds)
};

// The authority of the ticket whose identity is given.
ticketAuthority authorityOf(const std::string& identity, const delivery::StageTicket& ticket);

// worker verify-ticket <ticket> <bundle> <attestation>...; no options.
int workerVerifyTicket(Words words, Output& out, Output& err);

}  // namespace morvak::cli
