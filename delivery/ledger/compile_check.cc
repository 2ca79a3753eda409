/*
 * Turns one change into stored evidence: the compiler's plan and a check about it, each followed
 * by its attestation. CompileAndCheck settles its preconditions first, so a bad digest, an unbound
 * store or a foreign scope costs no compile, signature or write. An accepted change has its plan
 * pair written before its check is even built; a refused one goes straight to a check without a
 * plan. Both paths end in attestAndStoreCheck, and a record is signed and its attestation verified
 * before that record is written.
 */
#include "delivery/ledger/compile_check.h"

#include <utility>

#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

constexpr char kUnbound[] =
    "CompileAndCheck requires a store bound through BindSigner; an unbound store enforces no writer rule";

// A write's own failure, or the divergence its outcome reports.
Status stored(const Result<SlotOutcome>& outcome) {
  // A Result that holds a value is not yet a success: the outcome inside it may still refuse the
  // write.
  if (!outcome) return Fail(outcome.error());
  return outcome->Refused();
}

// Signs ref as planner and proves the attestation under the writer rule.
Result<Attestation> attestAsPlanner(Signer& signer, const Verifier& writer, const RecordRef& ref,
                                    std::string_view what) {
  Result<Attestation> attestation = signer.Sign(ref, "planner");
  if (!attestation) return Failf("attesting %s: %w", what, attestation.error());
  // Verifying before returning keeps a signature the writer rule rejects out of the store,
  // together with the record it was made for.
  if (Status ok = writer.VerifyAttestation(ref, *attestation); !ok) {
    return Failf("the minted %s attestation does not verify: %w", what, ok.error());
  }
  return attestation;
}

// Files the record of ref, whose canonical bytes are given, and then its
// attestation.
Status storeAttested(const Context& ctx, const Store& store, const RecordRef& ref, std::string_view bytes,
                     const Attestation& attestation, std::string_view what) {
  const PutRecordResult put = store.PutEncodedRecord(ctx, ref.kind, ref.identity, bytes);
  // The attestation is written only once its record is in. The %w keeps the cause inside the
  // error, so callers can still read its storage kind.
  if (Status ok = stored(put.outcome); !ok) return Failf("storing %s: %w", what, ok.error());
  if (Status ok = stored(store.PutAttestation(ctx, attestation)); !ok) {
    return Failf("storing %s attestation: %w", what, ok.error());
  }
  return {};
}

}  // namespace

Result<CheckedChange> attestAndStoreCheck(const Context& ctx, std::string_view status, std::string_view planView,
                                          const Store& store, const DeliveryCheck& check, Signer& signer) {
  // Only a bound store can prove what it is handed.
  if (store.writer() == nullptr) return Failf("%s", kUnbound);
  Result<EncodedRecord> encoded = EncodeRecord(&check);
  if (!encoded) return Failf("encoding check: %w", encoded.error());
  const RecordRef ref{std::string(DeliveryCheck::kKind), encoded->identity};
  MORVAK_ASSIGN_OR_RETURN(const Attestation attestation, attestAsPlanner(signer, *store.writer(), ref, "check"));
  MORVAK_TRY(storeAttested(ctx, store, ref, encoded->bytes, attestation, "check"));

  CheckedChange out;
  out.planIdentity = check.spec.planRef.identity;
  // Moving is fine at this point: ref took its own copy of the identity and nothing reads encoded
  // afterwards.
  out.checkIdentity = std::move(encoded->identity);
  out.status = status;
  out.humanView = "**Status:** `" + out.status + "`";
  if (planView.empty()) {
    out.humanView += "\n";
  } else {
    out.humanView += "\n\n";
    out.humanView += planView;
  }
  return out;
}

Result<CheckedChange> CompileAndCheck(const Context& ctx, std::string_view snapshotID, const Store& store,
                                      Signer& signer, const CompileInput& input, const Compiler& compiler) {
  MORVAK_TRY(validateDigest("CompileAndCheck snapshotID", snapshotID));
  const Verifier* writer = store.writer();
  if (writer == nullptr) return Failf("%s", kUnbound);
  const std::string& subjectScope = input.spec.subject.scope;
  // This comes before the compile, so a change of another scope yields this error and no refused
  // check, even if the compiler would refuse it too.
  if (writer->Scope() != subjectScope) {
    return Failf("the bound trust is scoped to %q, not the subject's scope %q", writer->Scope(), subjectScope);
  }

  Result<CompileResult> compiled = compiler.Compile(input);
  if (!compiled) {
    const Error& refusal = compiled.error();
    Result<DeliveryCheck> check =
        buildCheck(compiler.Engine(), snapshotID, compiler.PolicyID(), kCheckRefused, input,
                   RecordRef{std::string(Plan::kKind), std::string(kNoPlan)}, "none", json::List<RecordRef>());
    if (!check) {
      // The check holds the compile's subject, so its own refusal may end in
      // the compile's words: they are said once.
      const std::string& reason = refusal.message();
      std::string built = check.error().message();
      // With the reason "bad tree" (8 characters), "subject: bad tree" (17) is cut at 9 and
      // becomes "subject: the same fault". Text that does not end in ": " plus the reason stays
      // whole.
      if (built.size() > reason.size() && built.ends_with(": " + reason)) {
        built.replace(built.size() - reason.size(), reason.size(), "the same fault");
      }
      return Fail(Errorf("compile refused (%v); also failed to build check: %s", refusal, built)
                      .WithCause(check.error())
                      .WithKind(std::string(kCheckDomain), std::string(kCheckNotBuilt)));
    }
    Result<CheckedChange> checked = attestAndStoreCheck(ctx, kCheckRefused, "", store, *check, signer);
    // The refusal goes in as text and the storing error is wrapped, so the kind a caller finds is
    // that of the failed write.
    if (!checked) return Failf("compile refused (%v); also failed to store check: %w", refusal, checked.error());
    checked->refusal = refusal;
    return checked;
  }

  const CompileResult& result = *compiled;
  const RecordRef planRef{std::string(Plan::kKind), result.identity};
  MORVAK_ASSIGN_OR_RETURN(const Attestation attestation, attestAsPlanner(signer, *writer, planRef, "plan"));
  // The compile's own encoding of the plan.
  MORVAK_TRY(storeAttested(ctx, store, planRef, result.canonical, attestation, "plan"));

  // The order of the tests decides: a plan with a writeback is writeback-required even when it is
  // also admission-ready, and one with neither stays blocked.
  std::string_view status = kCheckBlocked;
  if (result.plan.spec.writeback.has_value()) {
    status = kCheckWritebackRequired;
  } else if (result.plan.spec.statePrecondition.admissionReady) {
    status = kCheckFinal;
  }
  // Both arms are views, so no temporary string is made; the view points into result, which
  // outlives its use below.
  const std::string_view writeback =
      result.writebackIdentity.empty() ? std::string_view("none") : std::string_view(result.writebackIdentity);
  Result<DeliveryCheck> check = buildCheck(compiler.Engine(), snapshotID, compiler.PolicyID(), status, input, planRef,
                                           writeback, json::List<RecordRef>());
  // By now the plan and its attestation are stored, and they stay there if the check cannot be
  // built.
  if (!check) return Failf("building check: %w", check.error());
  return attestAndStoreCheck(ctx, status, result.view, store, *check, signer);
}

}  // namespace morvak::delivery
