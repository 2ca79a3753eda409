/*
 * Compiles a change against a prior state proven from the store, has the plan and its check
 * assembled there, and prints the result. Trust comes first: the bundle admits the key and scope,
 * then the signer is bound to the opened store, and that bound store serves the later reads and
 * the assembly. The input's prior must equal the named snapshot's projection and also be proven by
 * the chain's walk before anything is compiled. Helpers that take err write their own refusal, so
 * the caller only passes on the exit code.
 */
#include "cmd/morvak/plan_check.h"

#include <string>
#include <string_view>
#include <utility>

#include "cmd/morvak/bundle.h"
#include "cmd/morvak/conventions.h"
#include "cmd/morvak/dispatch.h"
#include "cmd/morvak/opener.h"
#include "cmd/morvak/plan.h"
#include "cmd/morvak/state.h"
#include "delivery/compiler/compiler.h"
#include "delivery/declarations/state.h"
#include "delivery/ledger/check.h"
#include "delivery/ledger/compile_check.h"
#include "delivery/ledger/reconstruct.h"
#include "delivery/ledger/resolve.h"
#include "delivery/ledger/state_chain.h"
#include "delivery/ledger/store.h"
#include "delivery/records/signer_custody.h"
#include "platform/context.h"
#include "platform/store_filesystem.h"

namespace morvak::cli {
namespace {

// What every refusal of the prior tells its reader to do.
constexpr char kPriorFix[] = "take the prior from `state verify`, as the README's prior-state block does";

// The prior is state only as the chain's walk proves it: anyone may write
// a snapshot or a transition into a store.
int provePrior(const delivery::Store& store, const Context& ctx, const delivery::Verifier& trust,
               std::string_view bundlePath, const std::string& snapshotId, const delivery::StateSnapshot& snapshot,
               const delivery::StateProjection& prior, int threads, Output& err) {
  const auto proven = delivery::ProvePrior(store, ctx, trust, prior.spec.transition, snapshotId, snapshot, threads);
  if (proven) return kExitOk;
  // The tests below go from the narrow case to the wide one, and their order decides which advice
  // the reader gets.
  const Error& e = proven.error();
  // A frozen chain gets its own wording, built from the store and the bundle, because taking the
  // prior again would not help.
  if (delivery::FrozenAnomaly(e) != delivery::Anomaly::kNone) {
    return refuse(err, "%s", frozenRefusal(store, ctx, snapshot.spec.scope, &trust, bundlePath, e));
  }
  // Must come before the test for the whole domain, which also matches this code and would give
  // the general advice instead.
  if (e.Is(delivery::kPriorDomain, delivery::kPriorOtherSnapshot)) {
    return refuse(err, "%v: take --prior-snapshot from the transition, as the README's prior-state block does", e);
  }
  // Any other fault of the prior itself gets the general advice. Errors from outside that domain
  // fall through and are reported without it, as the prior may not be at fault.
  if (e.Find(delivery::kPriorDomain) != nullptr) return refuse(err, "%v: %s", e, kPriorFix);
  return refuse(err, "%v", e);
}

}  // namespace

// Gives kExitOk when a check was stored with a status other than refused. A refused check is also
// printed on out, but ends in kExitRefused, so a caller must look at the exit code and not just at
// whether there was an answer.
int planCheck(Words words, Invocation& invocation, Output& out, Output& err) {
  std::string engine, storeDir, bundlePath, priorSnapshot, epoch, keyId, signerCmd;
  OptionSet set("plan check");
  set.Text("engine", &engine, "DIGEST", "the delivery engine identity this compilation is attributed to");
  set.Text("store", &storeDir, "DIR", "the local backend directory for plan and check storage");
  set.Text("bundle", &bundlePath, "FILE", "trust bundle for writer-rule verification");
  set.Text("prior-snapshot", &priorSnapshot, "DIGEST",
           "identity of the StateSnapshot record input.Prior was derived from");
  set.Text("epoch", &epoch, "DIGEST", "the active epoch digest the signer operates under");
  set.Text("key-id", &keyId, "DIGEST", "the signing key identity (digest of the public key)");
  set.Text("signer", &signerCmd, "CMD", "the custody subprocess command");
  const auto positional = set.Parse(words, err);
  if (!positional) return kExitUsage;
  if (positional->size() != 3) return verbUsage(err, "plan", "check");
  // The bundle is required here, unlike in plan attest: the store binding, the registry and the
  // proof of the prior all work from its verifier.
  if (!requireFlags(err, {{"engine", engine},
                          {"store", storeDir},
                          {"bundle", bundlePath},
                          {"prior-snapshot", priorSnapshot},
                          {"epoch", epoch},
                          {"key-id", keyId},
                          {"signer", signerCmd}})) {
    return kExitUsage;
  }
  // Read before the documents, so a bad setting in the environment is reported ahead of any fault
  // in a file. The count is used only for the walk that proves the prior.
  const auto threads = walkThreadsOrUsage(invocation.environment, err);
  if (!threads) return threads.error();
  const auto documents = readCompileDocuments(*positional, err);
  if (!documents) return kExitRefused;
  // References into documents, which must therefore stay alive to the end of the function.
  const delivery::Policy& policy = documents->policy;
  const delivery::CompileInput& input = documents->input;

  auto verifier = bundleVerifier(bundlePath, err);
  if (!verifier) return verifier.error();
  if (Status active = verifier->RequireActiveSigner("planner", keyId, "planner"); !active) {
    return refuse(err, "%v", active.error());
  }
  const std::string& subjectScope = input.spec.subject.scope;
  // Compared with the input's subject, because no plan exists yet to take the scope from.
  if (verifier->Scope() != subjectScope) {
    return refuse(err, "the trust bundle is scoped to %q, not the subject's scope %q", verifier->Scope(),
                  subjectScope);
  }
  // The epoch is compared only by the store's binding below. The custody
  // program inherits the whole environment.
  auto signer = delivery::NewRoundTripSigner(epoch, keyId, signerCmd);
  if (!signer) return refuse(err, "building signer: %v", signer.error());

  // Declared before the opened store, which uses it, so that it is destroyed after the store has
  // closed.
  PosixStoreFileSystem fs;
  // Closed once on every way out.
  const auto opened = openStore(fs, storeDir, err);
  if (!opened) return opened.error();

  // Takes the signer by address, so the signer has to outlive the bound store. It does, being
  // declared earlier.
  const auto store = opened->store().BindSigner(&*signer, *verifier);
  if (!store) return refuse(err, "binding signer to store: %v", store.error());
  const Context ctx;
  // The registry is resolved through the bound store and this verifier, which is why the compiler
  // cannot be built until both are ready.
  auto registry = delivery::ResolveTrustedArtifactRegistry(*store, ctx, policy, *verifier);
  if (!registry) return refuse(err, "cannot resolve the active policy's trusted artifact registry: %v", registry.error());
  const auto compiler = buildCompiler(engine, std::move(*registry), policy, err);
  if (!compiler) return kExitRefused;

  // GetRecord hands back only a record of this kind and identity.
  const auto snapshot = store->GetRecord(ctx, delivery::StateSnapshot::kKind, priorSnapshot);
  if (!snapshot) {
    // An absent snapshot is told apart from a failed read: the first points to a wrong digest or
    // store, the second to the store's own trouble.
    if (delivery::backend::IsAbsent(snapshot.error())) {
      return refuse(err, "this store holds no state snapshot %s: reading prior snapshot %s: %v", priorSnapshot,
                    priorSnapshot, snapshot.error());
    }
    return refuse(err, "reading prior snapshot %s: %v", priorSnapshot, snapshot.error());
  }
  const delivery::StateProjection& prior = input.spec.prior;
  // The transition comes from the input, since a snapshot digest alone does not say at which
  // transition it is to be projected.
  const auto projection = static_cast<const delivery::StateSnapshot&>(**snapshot).Project(prior.spec.transition);
  if (!projection) {
    return refuse(err, "snapshot %s does not project at the input's transition: %v", priorSnapshot,
                  projection.error());
  }
  // The input's prior state is identified as written: it must be the
  // projection exactly, member for member and in the same order.
  const auto projected = delivery::StateProjectionIdentity(*projection);
  if (!projected) return refuse(err, "deriving the projected prior identity: %v", projected.error());
  const auto given = delivery::StateProjectionIdentity(prior);
  if (!given) return refuse(err, "deriving the input prior identity: %v", given.error());
  // Equality shows only that the input agrees with the snapshot. Whether the chain really reached
  // that state is left to provePrior.
  if (*projected != *given) {
    return refuse(err, "snapshot %s projects to %s at this transition, not to the input's prior state %s",
                  priorSnapshot, *projected, *given);
  }

  // Stands before CompileAndCheck, so that no plan or check is stored on a prior the chain does
  // not prove.
  if (const int proof = provePrior(*store, ctx, *verifier, bundlePath, priorSnapshot,
                                   static_cast<const delivery::StateSnapshot&>(**snapshot), prior, *threads, err);
      proof != kExitOk) {
    return proof;
  }

  const auto checked = delivery::CompileAndCheck(ctx, priorSnapshot, *store, *signer, input, *compiler);
  if (!checked) {
    // The one failure where the change itself is the cause: it did not compile, and not even a
    // check recording the refusal could be made from the input. Other failures get the plain
    // assembly message.
    if (checked.error().Is(delivery::kCheckDomain, delivery::kCheckNotBuilt)) {
      return refuse(err,
                    "this change does not compile, and no check was stored: a refused check cannot be built from "
                    "this compile input either: plan-check assembly failed: %v",
                    checked.error());
    }
    return refuse(err, "plan-check assembly failed: %v", checked.error());
  }
  // Written before the status is looked at, so a refused check still gives its identities to the
  // caller. A failed write returns its own code first.
  const int written = emit(out, err,
                           planCheckResult{checked->planIdentity, checked->checkIdentity, checked->status,
                                           checked->humanView});
  if (written != kExitOk) return written;
  if (checked->status != delivery::kCheckRefused) return kExitOk;
  // The answer and the stored check say only "refused": the reason goes to
  // standard error, in the line plan compile writes for the same change.
  if (checked->refusal) return refuse(err, kNotCompiledFormat, *checked->refusal);
  // Reached when a refused check comes without a reason: the printed status and the exit code are
  // then all the caller gets.
  return kExitRefused;
}

}  // namespace morvak::cli
