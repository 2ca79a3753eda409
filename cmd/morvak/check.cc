#include "cmd/morvak/check.h"

#include <string>
#include <utility>

#include "cmd/morvak/bundle.h"
#include "cmd/morvak/conventions.h"
#include "cmd/morvak/dispatch.h"
#include "cmd/morvak/misplaced.h"
#include "cmd/morvak/opener.h"
#include "delivery/backend/backend.h"
#include "delivery/ledger/check.h"
#include "delivery/ledger/check_status.h"
#include "delivery/ledger/resolve.h"
#include "delivery/ledger/store.h"
#include "platform/context.h"
#include "platform/store_filesystem.h"

namespace morvak::cli {
namespace {

constexpr FileDecoder<delivery::CheckEnvironment> kCheckEnvironmentFile{
    delivery::kMaxCheckEnvironmentBytes, delivery::CheckCheckEnvironmentSize, delivery::DecodeCheckEnvironment};

}  // namespace

int checkStatus(Words words, Output& out, Output& err) {
  std::string storeDir, engine, bundlePath;
  OptionSet set("check status");
  set.Text("store", &storeDir, "DIR", "the local backend directory holding the check and its plan");
  set.Text("engine", &engine, "DIGEST", "the currently pinned planner engine digest");
  set.Text("bundle", &bundlePath, "FILE", "trust bundle for resolving the policy's artifact registry");
  const auto positional = set.Parse(words, err);
  if (!positional) return kExitUsage;
  if (positional->size() != 3) return verbUsage(err, "check", "status");
  if (!requireFlags(err, {{"store", storeDir}, {"engine", engine}, {"bundle", bundlePath}})) return kExitUsage;
  const std::string& checkId = (*positional)[0];

  const auto policyFile = readFile((*positional)[1], err, kPolicyFile);
  if (!policyFile) return kExitRefused;
  const auto policy = kPolicyFile.Decode(*policyFile);
  if (!policy) {
    return refuse(err, "%sthe active policy is not admissible: %v",
                  misplacedDocument(policyFile->bytes, delivery::Policy::kKind), policy.error());
  }
  const auto environmentFile = readFile((*positional)[2], err, kCheckEnvironmentFile);
  if (!environmentFile) return kExitRefused;
  const auto environment = kCheckEnvironmentFile.Decode(*environmentFile);
  if (!environment) {
    return refuse(err, "%sthe check environment is not admissible: %v",
                  misplacedDocument(environmentFile->bytes, delivery::CheckEnvironmentDocument::kKind),
                  environment.error());
  }
  auto verifier = bundleVerifier(bundlePath, err);
  if (!verifier) return verifier.error();
  // Before the store is opened, so a bundle of another scope touches nothing.
  const std::string& subjectScope = environment->subject.scope;
  if (verifier->Scope() != subjectScope) {
    return refuse(err, "the trust bundle is scoped to %q, not the subject's scope %q", verifier->Scope(),
                  subjectScope);
  }

  PosixStoreFileSystem fs;
  // Closed once on every way out.
  const auto opened = openStore(fs, storeDir, err);
  if (!opened) return opened.error();
  const delivery::Store& store = opened->store();
  const Context ctx;

  // Only that the artifacts resolve counts; the registry is not consulted.
  if (auto registry = delivery::ResolveTrustedArtifactRegistry(store, ctx, *policy, *verifier); !registry) {
    return refuse(err, "cannot resolve the active policy's trusted artifact registry: %v", registry.error());
  }
  const auto record = store.GetRecord(ctx, delivery::DeliveryCheck::kKind, checkId);
  if (!record) {
    if (delivery::backend::IsAbsent(record.error())) {
      return refuse(err, "this store holds no delivery check %s: reading check %s: %v", checkId, checkId,
                    record.error());
    }
    return refuse(err, "reading check %s: %v", checkId, record.error());
  }
  const auto& check = static_cast<const delivery::DeliveryCheck&>(**record);

  // A refused check that names no plan has none to read.
  bool planPresent = false;
  const delivery::RecordRef& planRef = check.spec.planRef;
  if (planRef.identity != delivery::kNoPlan) {
    const auto plan = store.GetRecord(ctx, planRef.kind, planRef.identity);
    if (plan) {
      planPresent = true;
    } else if (!delivery::backend::IsAbsent(plan.error())) {
      return refuse(err, "reading the check's plan %s: %v", planRef.identity, plan.error());
    }
  }

  const auto& observations = environment->observations;
  const delivery::CheckStatus live = delivery::LiveCheckStatus(planPresent, engine, observations, check,
                                                               environment->subject, environment->state, *policy);
  const delivery::Staleness staleness =
      delivery::IsStale(engine, observations, check, environment->subject, environment->state, *policy);
  return emit(out, err, checkStatusAnswer{checkId, check.spec.status, live, staleness.stale, staleness.reason});
}

}  // namespace morvak::cli
