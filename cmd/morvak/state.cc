#include "cmd/morvak/state.h"

#include <optional>
#include <utility>

#include "cmd/morvak/conventions.h"
#include "cmd/morvak/opener.h"
#include "platform/context.h"
#include "platform/decimal.h"
#include "platform/format.h"
#include "platform/store_filesystem.h"

namespace morvak::cli {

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
  answer.debt = json::List<std::string>::Empty();
  for (const delivery::DebtItem& item : snapshot.debt) answer.debt.push_back(item.id);
  answer.openSlots = static_cast<std::int64_t>(snapshot.openSlots.size());
  answer.attested = attested;
  return answer;
}

std::optional<int> walkThreads(const Environment& env) {
  const std::optional<std::string> value = env.Get(kThreadsVariable);
  if (!value || value->empty()) return 0;
  const std::optional<std::int64_t> n = ParseDecimalInt64(*value);
  if (!n || *n < 1 || *n > kMaxThreads) return std::nullopt;
  return static_cast<int>(*n);
}

int stateRead(std::string_view verb, Words words, const Invocation& invocation, Output& out, Output& err) {
  std::string storeDir;
  std::string trustFile;
  OptionSet set(Sprintf("state %s", verb));
  set.Text("store", &storeDir, "DIR", "directory of a local delivery-state backend");
  set.Text("trust", &trustFile, "BUNDLE", "trust bundle every record must verify against (state verify)");
  const auto positional = set.Parse(words, err);
  if (!positional) return kExitUsage;
  // A missing --store gets the usage line, not an "is required" line; a
  // --trust after the scope is a second word.
  if (positional->size() != 1 || storeDir.empty()) {
    return usageLine(err, Sprintf("state %s --store DIR [--trust BUNDLE] <scope>", verb));
  }
  const std::string& scope = (*positional)[0];
  const std::optional<int> threads = walkThreads(invocation.environment);
  if (!threads) {
    (void)refuse(err, "%s %q is not a whole number from 1 to %d", kThreadsVariable,
                 *invocation.environment.Get(kThreadsVariable), kMaxThreads);
    return kExitUsage;
  }

  PosixStoreFileSystem fs;
  auto opened = openStore(fs, storeDir, err);
  if (!opened) return opened.error();

  const bool attested = verb == "verify";
  std::optional<delivery::Verifier> trust;
  if (attested) {
    if (trustFile.empty()) {
      (void)refuse(err, "state verify needs --trust; without a trust root it would only be an inspect");
      return kExitUsage;
    }
    auto loaded = loadTrust(trustFile, err);
    if (!loaded) return loaded.error();
    trust.emplace(std::move(*loaded));
  }

  const auto head = delivery::Reconstruct(opened->store(), Context{}, scope, nullptr,
                                          trust ? &*trust : nullptr, std::nullopt, 0, *threads);
  if (!head) {
    const delivery::Anomaly anomaly = delivery::FrozenAnomaly(head.error());
    if (anomaly != delivery::Anomaly::kNone) {
      return refuse(err, "scope %q is frozen: %s (%v)", scope, delivery::AnomalyName(anomaly), head.error());
    }
    return refuse(err, "reconstructing %q: %v", scope, head.error());
  }
  return emit(out, err, reconstructedOf(*head, attested));
}

int stateInspect(Words words, Invocation& invocation, Output& out, Output& err) {
  return stateRead("inspect", words, invocation, out, err);
}
int stateVerify(Words words, Invocation& invocation, Output& out, Output& err) {
  return stateRead("verify", words, invocation, out, err);
}

}  // namespace morvak::cli
