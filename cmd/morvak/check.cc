/*
 * Answers whether a stored delivery check still holds for a given policy and environment. The
 * input files are decoded first, then the bundle becomes a verifier whose scope must be the
 * subject's, and only then is the store opened. From the store come the policy's artifacts, the
 * check and, if it names one, its plan; check and plan must each carry a proven planner
 * attestation before they count. The live status and the staleness are then computed from these
 * and printed beside the stored status. Each failing step writes one refusal and ends the verb.
 */
#include "cmd/morvak/check.h"

#include <string>
#include <string_view>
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
#include "platform/error.h"
#include "platform/format.h"
#include "platform/store_filesystem.h"

namespace morvak::cli {
namespace {

// Lets the environment document go through the same readFile and Decode steps as the policy and
// the bundle, with its own size limit.
constexpr FileDecoder<delivery::CheckEnvironment> kCheckEnvironmentFile{
    delivery::kMaxCheckEnvironmentBytes, delivery::CheckCheckEnvironmentSize, delivery::DecodeCheckEnvironment};

// The check reported and its plan are what a planner of the bundle
// signed: anyone may write a record into a store. A record proven in an
// epoch the bundle revokes is named as such.
int proveSigned(const delivery::Store& store, const Context& ctx, const delivery::Verifier& trust,
                std::string_view kind, const std::string& identity, const std::string& checkId, Output& err) {
  // Returns kExitOk, or the exit code of a refusal already written, which the caller has to return
  // as it is.
  const Status proven = delivery::VerifyStoredAttestation(store, ctx, kind, identity, "planner", trust);
  if (proven) return kExitOk;
  // Looked up only to word the cause; whatever it finds, the record stays refused.
  const std::string revoked = delivery::RevokedOnlyEpoch(store, ctx, kind, identity, "planner", trust);
  const std::string cause = revoked.empty() ? proven.error().message()
                                            : Sprintf("it is attested only in epoch %s, which the trust bundle revokes",
                                                      revoked);
  // The second form ends in a comma to close the inserted phrase: "DeliveryPlan X, the plan of
  // DeliveryCheck Y, is not proven by ...".
  const std::string subject = kind == delivery::DeliveryCheck::kKind
                                  ? Sprintf("DeliveryCheck %s", checkId)
                                  : Sprintf("%s %s, the plan of DeliveryCheck %s,", kind, identity, checkId);
  return refuse(err,
                "%s is not proven by a planner attestation of this trust bundle: %s: check status reports only what "
                "`plan check` signed; check the change again with `plan check` and this bundle",
                subject, cause);
}

}  // namespace

int checkStatus(Words words, Output& out, Output& err) {
  std::string storeDir, engine, bundlePath;
  OptionSet set("check status");
  set.Text("store", &storeDir, "DIR", "the local backend directory holding the check and its plan");
  set.Text("engine", &engine, "DIGEST", "the currently pinned planner engine digest");
  set.Text("bundle", &bundlePath, "FILE",
           "trust bundle proving the check's and its plan's planner attestations and the policy's trusted artifacts");
  const auto positional = set.Parse(words, err);
  if (!positional) return kExitUsage;
  // Counted before the required options are looked at, so a call lacking both gets the usage line.
  // The three words are the check's identity, the policy file and the environment file.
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
  // The bundle's refusal is already on err; the error value is the exit code.
  auto verifier = bundleVerifier(bundlePath, err);
  if (!verifier) return verifier.error();
  // Before the store is opened, so a bundle of another scope touches nothing.
  const std::string& subjectScope = environment->subject.scope;
  if (verifier->Scope() != subjectScope) {
    return refuse(err, "the trust bundle is scoped to %q, not the subject's scope %q", verifier->Scope(),
                  subjectScope);
  }

  // Declared before opened, which is opened on it, so that it is destroyed after it.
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
    // Only a key that is truly absent is reported as a check the store does not hold. A word that
    // is no identity, such as `final`, fails in another way and gets the plain reading refusal
    // below.
    if (delivery::backend::IsAbsent(record.error())) {
      return refuse(err, "this store holds no delivery check %s: reading check %s: %v", checkId, checkId,
                    record.error());
    }
    return refuse(err, "reading check %s: %v", checkId, record.error());
  }
  // The cast relies on GetRecord having proven the kind asked for. The reference points into
  // record, which lives to the end of the function.
  const auto& check = static_cast<const delivery::DeliveryCheck&>(**record);
  // Proven before any member of the check is used, because planRef decides what is read next and
  // the stored status is printed.
  if (const int proof = proveSigned(store, ctx, *verifier, delivery::DeliveryCheck::kKind, checkId, checkId, err);
      proof != kExitOk) {
    return proof;
  }

  // A refused check that names no plan has none to read.
  bool planPresent = false;
  const delivery::RecordRef& planRef = check.spec.planRef;
  if (planRef.identity != delivery::kNoPlan) {
    const auto plan = store.GetRecord(ctx, planRef.kind, planRef.identity);
    if (plan) {
      if (const int proof = proveSigned(store, ctx, *verifier, planRef.kind, planRef.identity, checkId, err);
          proof != kExitOk) {
        return proof;
      }
      // Set only after the plan's own attestation is proven. Nothing else of the plan is used: the
      // live status asks just whether it is there.
      planPresent = true;
    } else if (!delivery::backend::IsAbsent(plan.error())) {
      // An absent plan is no refusal: planPresent stays false, and a stored "final" check is then
      // answered as "invalidated". A plan key that is corrupt or cannot be read must not pass for
      // an absent one, so it ends the verb here.
      return refuse(err, "reading the check's plan %s: %v", planRef.identity, plan.error());
    }
  }

  const auto& observations = environment->observations;
  // Live status and staleness are worked out separately and can differ. With the plan absent and
  // the head tree changed, the live status is "invalidated" while stale is true with the reason
  // "head tree changed"; with the plan present, the same change gives the live status "stale".
  const delivery::CheckStatus live = delivery::LiveCheckStatus(planPresent, engine, observations, check,
                                                               environment->subject, environment->state, *policy);
  const delivery::Staleness staleness =
      delivery::IsStale(engine, observations, check, environment->subject, environment->state, *policy);
  // A stale or invalidated check is still an answer, not a refusal, and exits 0 like a final one.
  return emit(out, err, checkStatusAnswer{checkId, check.spec.status, live, staleness.stale, staleness.reason});
}

}  // namespace morvak::cli
