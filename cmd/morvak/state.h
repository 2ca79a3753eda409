// `state inspect` and `state verify`: a scope's chain rebuilt from a local
// store from its first generation and its proven head reported; `state
// verify` moreover proves every transition and snapshot on the chain by
// its attestations under a trust bundle the operator names. Both only read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/morvak/environment.h"
#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"
#include "delivery/json/describe.h"
#include "delivery/ledger/reconstruct.h"
#include "delivery/ledger/store.h"
#include "delivery/records/verifier.h"
#include "platform/context.h"
#include "platform/error.h"

namespace morvak::cli {

// The answer of both state verbs: the head of the chain and the parts of
// its snapshot an operator reads.
struct reconstructed {
  std::string scope;
  std::int64_t generation = 0;
  std::string transition;
  std::string chain;
  std::int64_t from = 0;
  std::int64_t walked = 0;
  std::string admittedSource;
  std::string settledSource;
  std::string activePolicy;
  std::string policyBarrier;
  json::List<std::string> debt;  // the ids of the snapshot's debt, in its order
  std::int64_t openSlots = 0;
  bool attested = false;  // whether attestations were proven at all
  MORVAK_JSON(reconstructed, scope, generation, transition, chain, from, walked, admittedSource, settledSource,
              activePolicy, policyBarrier, debt, openSlots, attested)
};

reconstructed reconstructedOf(const delivery::Reconstruction& head, bool attested);

// The variable that names how many threads prove a chain, and its largest
// value.
inline constexpr char kThreadsVariable[] = "MORVAK_THREADS";
inline constexpr int kMaxThreads = 256;

// The walk's threads the environment asks for: 0 (one a core the process
// may run on) when the variable is unset or empty, else its value; nothing
// when that is not a whole number from 1 to kMaxThreads.
std::optional<int> walkThreads(const Environment& env);

// The threads walkThreads gives, or the usage refusal of the variable on
// err and kExitUsage.
std::expected<int, int> walkThreadsOrUsage(const Environment& env, Output& err);

// `state verify`'s refusal of scope frozen by the walk (frozen, its error),
// without the refusal's mark: "scope %q is frozen: ANOMALY (CAUSE)", after
// what the user named and the store or the bundle cannot answer for, or
// else, for a record the bundle (trust, read from trustFile; null without
// trust) does not prove, what the chain's trust says of it (trustClause).
std::string frozenRefusal(const delivery::Store& store, const Context& ctx, const std::string& scope,
                          const delivery::Verifier* trust, std::string_view trustFile, const Error& frozen);

// Both state verbs; verb is "inspect" or "verify".
int stateRead(std::string_view verb, Words words, const Invocation& invocation, Output& out, Output& err);

// state inspect --store DIR [--trust BUNDLE] <scope>; --trust has no effect.
int stateInspect(Words words, Invocation& invocation, Output& out, Output& err);
// state verify --store DIR --trust BUNDLE <scope>
int stateVerify(Words words, Invocation& invocation, Output& out, Output& err);

}  // namespace morvak::cli
