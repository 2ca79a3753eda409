/*
 * Rebuilds a scope's chain from a local store and reports its head as JSON, or says why the scope
 * is frozen. Both verbs go through stateRead, which checks the words and the thread count, opens
 * the store, loads the bundle for `verify` and then calls Reconstruct. A head goes through
 * reconstructedOf to emit. A frozen scope goes to frozenRefusal, which reads the store again to
 * explain the cause in terms of what the user named.
 */
#include "cmd/morvak/state.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/morvak/bundle.h"
#include "cmd/morvak/conventions.h"
#include "cmd/morvak/dispatch.h"
#include "cmd/morvak/opener.h"
#include "delivery/backend/backend.h"
#include "delivery/ledger/slots.h"
#include "platform/context.h"
#include "platform/decimal.h"
#include "platform/format.h"
#include "platform/store_filesystem.h"

namespace morvak::cli {
namespace {

// What the user named and the store or the trust bundle cannot answer for,
// in the user's words, to go before a frozen scope's own refusal: a scope
// never imported, and a bundle (of this scope or another) none of whose
// usable epochs holds the key that attested the scope's genesis. Empty when
// neither is the case.
std::string unheldPrefix(const delivery::Store& store, const Context& ctx, const std::string& scope,
                         const delivery::Verifier* trust) {
  // Generation 0 is the genesis. A read that fails for a reason other than absence gives no
  // prefix, and the frozen error is left to speak for itself.
  const auto genesis = delivery::ReadIdentifiedTransitionSlot(store, ctx, scope, 0);
  if (!genesis) {
    return delivery::backend::IsAbsent(genesis.error()) ? "no genesis in this store: " : std::string();
  }
  if (trust == nullptr) return {};
  // A local list of the usable epochs, the active one added last. Revoked epochs are not in it, so
  // a chain signed only in a revoked epoch gets a prefix.
  std::vector<std::string> epochs = trust->RetainedEpochs();
  epochs.push_back(trust->ActiveEpoch());
  for (const std::string& epoch : epochs) {
    const auto held =
        store.GetAttestation(ctx, delivery::StateTransition::kKind, genesis->identity, "controller", epoch);
    // One stored attestation in a usable epoch is enough, even if its signature is bad, as that is
    // for the walk to report. An error other than absence also ends the search, since it leaves
    // open whether such an attestation exists.
    if (held || !delivery::backend::IsAbsent(held.error())) return {};
  }
  if (trust->Scope() != scope) {
    return Sprintf(
        "the trust bundle is scoped to %q, not %q, and no active or retained epoch of it holds a key that attested "
        "its genesis: ",
        trust->Scope(), scope);
  }
  return Sprintf("no active or retained epoch of the trust bundle holds a key that attested the genesis of %q: ",
                 scope);
}

}  // namespace

reconstructed reconstructedOf(const delivery::Reconstruction& head, bool attested) {
  const delivery::StateSnapshotSpec& snapshot = head.Snapshot.spec;
  reconstructed answer;
  answer.scope = head.Scope;
  answer.generation = head.Generation;
  answer.transition = head.Transition;
  answer.chain = head.Chain;
  answer.from = head.From;
  answer.walked = head.Walked;
  answer.admittedSource = snapshot.admittedSource;
  answer.settledSource = snapshot.settledSource;
  answer.activePolicy = snapshot.activePolicy;
  answer.policyBarrier = snapshot.policyBarrier;
  // Only the ids are kept of the debt. Starting from Empty() lets a genesis without debt answer
  // `[]`.
  answer.debt = json::List<std::string>::Empty();
  for (const delivery::DebtItem& item : snapshot.debt) answer.debt.push_back(item.id);
  // Open slots are counted and bindings are not: a head with three open slots and one binding
  // answers 3.
  answer.openSlots = static_cast<std::int64_t>(snapshot.openSlots.size());
  answer.attested = attested;
  return answer;
}

std::string frozenRefusal(const delivery::Store& store, const Context& ctx, const std::string& scope,
                          const delivery::Verifier* trust, std::string_view trustFile, const Error& frozen) {
  const delivery::Anomaly anomaly = delivery::FrozenAnomaly(frozen);
  // Asked first, because its answer rules out the trust clause below. For a scope never imported
  // the line begins `no genesis in this store: scope "never" is frozen: missing-child`.
  std::string clause = unheldPrefix(store, ctx, scope, trust);
  // Only a record the bundle does not prove may be the bundle's fault.
  const std::optional<std::int64_t> at = delivery::FrozenGeneration(frozen);
  if (clause.empty() && trust != nullptr && anomaly == delivery::Anomaly::kUnverifiable && at) {
    clause = trustClause(store, ctx, scope, *at, *trust, trustFile);
  }
  return Sprintf("%sscope %q is frozen: %s (%v)", clause, scope, delivery::AnomalyName(anomaly), frozen);
}

std::expected<int, int> walkThreadsOrUsage(const Environment& env, Output& err) {
  const std::optional<int> threads = walkThreads(env);
  // When this fails the variable is set and not empty, as walkThreads answers 0 otherwise, so the
  // message below can dereference it.
  if (threads) return *threads;
  (void)refuse(err, "%s %q is not a whole number from 1 to %d", kThreadsVariable, *env.Get(kThreadsVariable),
               kMaxThreads);
  return std::unexpected(kExitUsage);
}

std::optional<int> walkThreads(const Environment& env) {
  const std::optional<std::string> value = env.Get(kThreadsVariable);
  if (!value || value->empty()) return 0;
  const std::optional<std::int64_t> n = ParseDecimalInt64(*value);
  // The range is checked on the 64-bit number, before the cast to int. `+3` gives 3 and `256` is
  // the largest value taken; `0`, `257`, ` 4` and a number too long for 64 bits give nothing.
  if (!n || *n < 1 || *n > kMaxThreads) return std::nullopt;
  return static_cast<int>(*n);
}

int stateRead(std::string_view verb, Words words, const Invocation& invocation, Output& out, Output& err) {
  std::string storeDir;
  std::string trustFile;
  OptionSet set(Sprintf("state %s", verb));
  set.Text("store", &storeDir, "DIR", "directory of a local delivery-state backend");
  set.Text("trust", &trustFile, "BUNDLE",
           "trust bundle the chain's transitions and snapshots must verify against (state verify)");
  const auto positional = set.Parse(words, err);
  if (!positional) return kExitUsage;
  // A missing --store gets the usage line, not an "is required" line; a
  // --trust after the scope is a second word.
  if (positional->size() != 1 || storeDir.empty()) {
    return verbUsage(err, "state", verb);
  }
  const std::string& scope = (*positional)[0];
  // Comes before the store is opened, so a bad thread count is a usage error even when the
  // directory does not exist.
  const auto threads = walkThreadsOrUsage(invocation.environment, err);
  if (!threads) return threads.error();

  PosixStoreFileSystem fs;
  auto opened = openStore(fs, storeDir, err);
  if (!opened) return opened.error();

  const bool attested = verb == "verify";
  // Stays empty for `inspect`, which therefore never loads the file named by --trust, even if it
  // is missing.
  std::optional<delivery::Verifier> trust;
  if (attested) {
    // Checked only after the store has opened: with neither a store nor --trust, the user is told
    // of the store and gets exit 1, not 2.
    if (trustFile.empty()) {
      (void)refuse(err, "state verify needs --trust; without a trust root it would only be an inspect");
      return kExitUsage;
    }
    auto loaded = loadTrust(trustFile, err);
    if (!loaded) return loaded.error();
    trust.emplace(std::move(*loaded));
  }

  const Context ctx;
  // The verifier is passed by pointer, and null makes the walk skip attestations. A thread count
  // of 0 is passed on as it is.
  const auto head =
      delivery::Reconstruct(opened->store(), ctx, scope, nullptr, trust ? &*trust : nullptr, std::nullopt, 0, *threads);
  if (!head) {
    // Not every failure is a freeze: a scope such as `Prod!`, which is no identifier, has no
    // anomaly and gets the plain refusal below.
    if (delivery::FrozenAnomaly(head.error()) != delivery::Anomaly::kNone) {
      return refuse(err, "%s", frozenRefusal(opened->store(), ctx, scope, trust ? &*trust : nullptr, trustFile,
                                            head.error()));
    }
    return refuse(err, "reconstructing %q: %v", scope, head.error());
  }
  // attested comes from the verb alone, which is enough because a chain that fails its proof has
  // already returned above.
  return emit(out, err, reconstructedOf(*head, attested));
}

int stateInspect(Words words, Invocation& invocation, Output& out, Output& err) {
  return stateRead("inspect", words, invocation, out, err);
}
int stateVerify(Words words, Invocation& invocation, Output& out, Output& err) {
  return stateRead("verify", words, invocation, out, err);
}

}  // namespace morvak::cli
