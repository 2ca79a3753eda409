/*
 * Signs a compiled plan's record identity in the planner role through a custody subprocess.
 * Control runs in one line: options, signer, plan file, optional bundle, then signAndWrite, and a
 * failure at one step returns its exit code before the next begins. A named bundle has its key,
 * epoch and scope compared with the options and the plan before the signer is asked for anything.
 */
#include "cmd/morvak/plan_attest.h"

#include <optional>
#include <string>
#include <utility>

#include "cmd/morvak/bundle.h"
#include "cmd/morvak/conventions.h"
#include "cmd/morvak/dispatch.h"
#include "cmd/morvak/misplaced.h"
#include "delivery/compiler/plan.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/signer_custody.h"
#include "delivery/records/verifier.h"

namespace morvak::cli {

int planAttest(Words words, Output& out, Output& err) {
  std::string bundlePath, epoch, keyId, signerCmd;
  OptionSet set("plan attest");
  set.Text("bundle", &bundlePath, "FILE", "trust bundle for writer-rule verification (recommended)");
  set.Text("epoch", &epoch, "DIGEST", "the active epoch digest the signer operates under");
  set.Text("key-id", &keyId, "DIGEST", "the signing key identity (digest of the public key)");
  set.Text("signer", &signerCmd, "CMD", "the custody subprocess command");
  auto positional = set.Parse(words, err);
  if (!positional) return kExitUsage;
  if (positional->size() != 1) return verbUsage(err, "plan", "attest");
  if (!requireFlags(err, {{"epoch", epoch}, {"key-id", keyId}, {"signer", signerCmd}})) return kExitUsage;

  // Before any file is read: a bad epoch or key id is the operator's
  // mistake whatever the files hold. The custody program inherits the whole
  // environment.
  auto signer = delivery::NewRoundTripSigner(epoch, keyId, signerCmd);
  if (!signer) return refuse(err, "building signer: %v", signer.error());

  const auto planFile = readFile((*positional)[0], err, kRecordFile);
  if (!planFile) return kExitRefused;
  const auto decoded = kRecordFile.Decode(*planFile);
  if (!decoded) return refuse(err, "%sdecoding plan: %v", misplacedDocument(planFile->bytes, delivery::Plan::kKind),
                                 decoded.error());
  // Decoding accepts records of other kinds too: a trust bundle given as the plan gets this far
  // and is refused here by its own kind.
  const auto* plan = delivery::recordAs<delivery::Plan>(*decoded);
  if (plan == nullptr) return refuse(err, "this is a %s, not a delivery plan", kindOf(*decoded->record));
  const delivery::RecordRef payload{std::string(delivery::Plan::kKind), decoded->identity};

  // Without a bundle nothing is checked or verified: the caller chose to
  // trust its own inputs.
  std::optional<delivery::Verifier> verifier;
  if (!bundlePath.empty()) {
    auto built = bundleVerifier(bundlePath, err);
    if (!built) return built.error();
    verifier = std::move(*built);
    // The key is tested before the epoch, so when both are wrong the refusal names the key.
    if (Status active = verifier->RequireActiveSigner("planner", keyId, "planner"); !active) {
      return refuse(err, "%v", active.error());
    }
    // An active planner key can still be paired with a retained epoch's digest, which the key test
    // does not notice.
    if (epoch != verifier->ActiveEpoch()) {
      return refuse(err, "epoch %s is not the trust bundle's active epoch %s", epoch, verifier->ActiveEpoch());
    }
    // Two bundles of different scopes may hold the same keys, so the key alone does not tie the
    // bundle to this plan.
    if (verifier->Scope() != plan->spec.subject.scope) {
      return refuse(err, "the trust bundle is scoped to %q, not the plan subject's scope %q", verifier->Scope(),
                    plan->spec.subject.scope);
    }
  }

  // The null verifier carries the choice to go without a bundle into the signing step, which then
  // mints without verifying.
  return signAndWrite(*signer, verifier ? &*verifier : nullptr, payload, "planner", "plan", out, err);
}

}  // namespace morvak::cli
