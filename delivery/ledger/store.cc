/*
 * Files records and attestations under keys derived from what they describe, on a backend where a
 * key can gather several versions. PutRecord and PutAttestation encode their input, build the key
 * and hand the bytes to appendConvergent, which reads, appends if needed and reads back. GetRecord
 * and GetAttestation go through readConvergentBytes, then decode and check that the content
 * belongs to the key it was found under. The epoch lookups are built on GetAttestation, trying the
 * active epoch before older ones. A Store carries just a backend pointer and an optional shared
 * Verifier, which BindSigner sets on a copy.
 */
#include "delivery/ledger/store.h"

#include <optional>
#include <string>
#include <utility>

#include "delivery/ledger/store_internal.h"
#include "delivery/records/key.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

using backend::Kind;

// appended is false when the bytes were already there, and also when the append's own result was
// unresolved but the read-back found them.
SlotOutcome converged(std::string_view identity, bool appended) {
  return SlotOutcome{appended, true, std::string(identity), std::nullopt};
}

// Appended stays false even if this call's append landed, because the key no longer resolves to
// the bytes it wrote.
SlotOutcome divergent(Error conflict) {
  return SlotOutcome{false, false, std::string(kDivergentOccupant), std::move(conflict)};
}

}  // namespace

// Reduces a key's versions to one value: two versions both holding "x" give "x", so a repeated
// append does no harm. divergence is the error class for unequal versions, which lets a writer see
// a conflict where GetRecord sees corruption.
Result<std::string> readConvergentBytes(backend::Backend& backend, const Context& ctx, std::string_view key,
                                        Kind divergence) {
  // Each version is compared with the first as it is read, so a key of
  // many large versions costs no more memory than one of two.
  MORVAK_ASSIGN_OR_RETURN(backend::FirstVersion read, backend.ReadFirstVersion(ctx, key));
  // A delete marker is corrupt whatever divergence says, so appendConvergent reports it as an
  // error and not as a divergent outcome.
  if (read.First.DeleteMarker) {
    return Fail(backend::Errorf("read-versions", key, Kind::kCorrupt, "version set contains delete marker %q",
                                read.First.ID));
  }
  if (read.Unlike) {
    if (read.UnlikeIsDeleteMarker) {
      return Fail(backend::Errorf("read-versions", key, Kind::kCorrupt, "version set contains delete marker %q",
                                  *read.Unlike));
    }
    return Fail(backend::Errorf("read-versions", key, divergence, "immutable versions %q and %q do not converge",
                                read.First.ID, *read.Unlike));
  }
  return std::move(read.First.Bytes);
}

// Keeps arbitrary stored bytes out of error text: the value is quoted only if it is a well-formed
// digest, as slot occupants are.
std::string occupantIdentity(std::string_view value) {
  if (validateDigest("occupant", value)) return std::string(value);
  return "an unreadable occupant";
}

// On an absent key, writing "A" appends, reads back "A" and gives Appended and Converged true.
// Writing "A" again appends nothing and gives Appended false, Converged true. Writing "B" then
// leaves versions "A" and "B", so the outcome is divergent, and later reads of the key fail too.
// identity serves only for the outcome and messages; the comparison is on value.
Result<SlotOutcome> appendConvergent(backend::Backend& backend, const Context& ctx, std::string_view key,
                                     std::string_view identity, std::string_view value) {
  Result<std::string> first = readConvergentBytes(backend, ctx, key, Kind::kConflict);
  if (first && *first == value) return converged(identity, false);
  if (!first) {
    const Kind kind = backend::ClassOf(first.error());
    // Already divergent, so a further append could not make the versions agree; the conflict is
    // returned without writing.
    if (kind == Kind::kConflict) return divergent(std::move(first).error());
    // A key whose state is unknown is never appended to: that would turn a
    // passing fault into a divergent key for good. A key known to hold no
    // version (a version directory a stopped writer left empty) is as good
    // as absent, or it would stay wedged for ever.
    if (kind != Kind::kAbsent && !backend::IsVacant(first.error())) return Fail(std::move(first).error());
  }
  // Absent, or holding other bytes: the append over a differing occupant
  // makes the key divergent on purpose, and the read-back reports it.
  Result<backend::VersionID> appended = backend.Append(ctx, key, value);
  // An unresolved append may or may not have stored its bytes, so it goes on to the read-back,
  // which decides. Other append errors end the call here.
  if (!appended && !backend::IsUnresolved(appended.error())) return Fail(std::move(appended).error());
  const bool landed = appended.has_value();

  Result<std::string> back = readConvergentBytes(backend, ctx, key, Kind::kConflict);
  if (back) {
    if (*back == value) return converged(identity, landed);
    // The read-back shows only other bytes, so the append's unresolved error is still the best
    // answer; there is no proof that it landed.
    if (!landed) return Fail(std::move(appended).error());
    return Fail(backend::Errorf("append", key, Kind::kAmbiguous,
                                "successful append of %s is absent from a version set resolving to %s", identity,
                                occupantIdentity(*back)));
  }
  switch (backend::ClassOf(back.error())) {
    case Kind::kConflict: return divergent(std::move(back).error());
    // Nothing is visible. After an unresolved append its own error is returned; after a successful
    // one the backend contradicts itself, which is reported as ambiguous.
    case Kind::kAbsent:
      if (!landed) return Fail(std::move(appended).error());
      return Fail(backend::Errorf("append", key, Kind::kAmbiguous, "successful append is absent from the exact read-back"));
    // The value may be stored even though the read-back failed. Repeating the call is sound: if
    // the bytes are there, the first read converges without another append.
    default: return Fail(std::move(back).error());
  }
}

// A slot holds a digest as its whole content, so a caller gets either a well-formed digest or an
// error. Unequal versions are a conflict; agreeing versions that are no digest are corrupt.
Result<std::string> readSlot(backend::Backend& backend, const Context& ctx, std::string_view key) {
  MORVAK_ASSIGN_OR_RETURN(std::string occupant, readConvergentBytes(backend, ctx, key, Kind::kConflict));
  if (Status st = validateDigest("slot occupant", occupant); !st) {
    return Fail(backend::Errorf("get", key, Kind::kCorrupt, "%v", st.error()));
  }
  return occupant;
}

// The retained epochs are listed only when an active attestation is
// missing.
Result<std::vector<Attestation>> fetchAttestations(const Store& store, const Context& ctx, std::string_view kind,
                                                   std::string_view identity, const std::vector<std::string>& roles,
                                                   const Verifier& trust) {
  // One attestation per role, in the order of roles, or a failure for the whole list: the first
  // role without one ends the call.
  std::vector<Attestation> held;
  held.reserve(roles.size());
  // Filled at the first miss and reused for later roles, so RetainedEpochs is called at most once.
  std::optional<std::vector<std::string>> retained;
  for (const std::string& role : roles) {
    Result<Attestation> got = store.GetAttestation(ctx, kind, identity, role, trust.ActiveEpoch());
    // Only absence leads to older epochs. A conflict, corruption or failed read in the active
    // epoch is returned as it is, so an older attestation can't hide it.
    if (!got && backend::IsAbsent(got.error())) {
      if (!retained) retained = trust.RetainedEpochs();
      for (const std::string& epoch : *retained) {
        got = store.GetAttestation(ctx, kind, identity, role, epoch);
        // Stops at the first retained epoch that holds one, or at the first real error. With
        // retained epochs e2 and e1 in that order, e1 is read only if e2 is absent.
        if (got || !backend::IsAbsent(got.error())) break;
      }
    }
    if (!got) {
      // RevokedOnlyEpoch tells a missing attestation from a failed read by the lack of a storage
      // error in this failure, so the absent error must not be wrapped into it.
      if (backend::IsAbsent(got.error())) return Failf("no %s attestation for %s/%s", role, kind, identity);
      return Fail(std::move(got).error());
    }
    held.push_back(*std::move(got));
  }
  return held;
}

Status VerifyStoredAttestation(const Store& store, const Context& ctx, std::string_view kind,
                               std::string_view identity, std::string_view role, const Verifier& trust) {
  MORVAK_ASSIGN_OR_RETURN(const std::vector<Attestation> held,
                          fetchAttestations(store, ctx, kind, identity, {std::string(role)}, trust));
  const RecordRef ref{std::string(kind), std::string(identity)};
  // The signature is checked against the record the caller asked about, not against a reference
  // taken from the attestation.
  for (const Attestation& a : held) MORVAK_TRY(trust.VerifyAttestation(ref, a));
  return {};
}

std::string RevokedOnlyEpoch(const Store& store, const Context& ctx, std::string_view kind,
                             std::string_view identity, std::string_view role, const Verifier& trust) {
  const Result<std::vector<Attestation>> held = fetchAttestations(store, ctx, kind, identity, {std::string(role)}, trust);
  // Any failure but the want of an attestation is a read's.
  if (held || held.error().Find(backend::kStorageDomain) != nullptr) return {};
  for (const std::string& epoch : trust.RevokedEpochs()) {
    if (store.GetAttestation(ctx, kind, identity, role, epoch)) return epoch;
  }
  return {};
}

Status CheckSignerBinding(const Signer* signer, const Verifier& verifier) {
  if (signer == nullptr) return Failf("binding a store's writer rule requires a signer");
  // The verifier is asked first, so a signer is never consulted for an
  // epoch there is nothing to compare with.
  const std::string& active = verifier.ActiveEpoch();
  if (active.empty()) {
    return Failf("binding a store's writer rule requires a verifier with an active trust epoch");
  }
  const std::string epoch = signer->Epoch();
  if (epoch != active) {
    return Failf("signer epoch %s does not match the verifier's active epoch %s", epoch, active);
  }
  return {};
}

Result<Store> Store::BindSigner(const Signer* signer, const Verifier& verifier) const {
  MORVAK_TRY(CheckSignerBinding(signer, verifier));
  Store bound = *this;
  // Copies of the bound store share this one Verifier, while the store BindSigner was called on
  // keeps its own rule or none.
  bound.writer_ = std::make_shared<const Verifier>(verifier);
  return bound;
}

PutRecordResult Store::PutRecord(const Context& ctx, const Record* record) const {
  Result<EncodedRecord> encoded = EncodeRecord(record);
  if (!encoded) return {{}, {}, Fail(std::move(encoded).error())};
  return PutEncodedRecord(ctx, record->recordKind(), encoded->identity, encoded->bytes);
}

PutRecordResult Store::PutEncodedRecord(const Context& ctx, std::string_view kind, std::string_view identity,
                                        std::string_view bytes) const {
  std::string k(kind);
  std::string id(identity);
  Result<std::string> key = ObjectKey(RecordRef{k, id});
  if (!key) return {{}, {}, Fail(std::move(key).error())};
  // id is only viewed here and moved into the result on the next line; the outcome holds its own
  // string, so the move doesn't touch it.
  Result<SlotOutcome> outcome = appendConvergent(*backend_, ctx, *key, id, bytes);
  return {std::move(k), std::move(id), std::move(outcome)};
}

Result<SlotOutcome> Store::PutAttestation(const Context& ctx, const Attestation& attestation) const {
  MORVAK_ASSIGN_OR_RETURN(std::string bytes, EncodeAttestation(attestation));
  const AttestationSpec& spec = attestation.spec;
  // The rule runs before the key is built or the backend touched, so a refused attestation leaves
  // no version behind.
  if (writer_ != nullptr) {
    const std::string& active = writer_->ActiveEpoch();
    if (spec.epoch != active) {
      return Failf("attestation epoch %s is not the active trust epoch %s", spec.epoch, active);
    }
    if (!writer_->IsActiveSigner(spec.role, spec.keyId)) {
      return Failf("role %q has no active key %s in the active trust epoch", spec.role, spec.keyId);
    }
  }
  // The key is built from payload, role and epoch, not from the signing key. A second attestation
  // for the same three with different bytes therefore makes the slot divergent.
  MORVAK_ASSIGN_OR_RETURN(std::string key, AttestationKey(spec.payload, spec.role, spec.epoch));
  return appendConvergent(*backend_, ctx, key, spec.payload.identity, bytes);
}

Result<std::unique_ptr<Record>> Store::GetRecord(const Context& ctx, std::string_view kind,
                                                 std::string_view identity) const {
  MORVAK_ASSIGN_OR_RETURN(std::string key, ObjectKey(RecordRef{std::string(kind), std::string(identity)}));
  // Unequal versions count as corrupt here, unlike in GetAttestation, because a record's identity
  // is checked against its bytes.
  MORVAK_ASSIGN_OR_RETURN(std::string bytes, readConvergentBytes(*backend_, ctx, key, Kind::kCorrupt));
  Result<DecodedRecord> decoded = DecodeRecord(bytes);
  if (!decoded) return Fail(backend::Errorf("get", key, Kind::kCorrupt, "%v", decoded.error()));
  const std::string_view gotKind = decoded->record->recordKind();
  // Catches a valid record filed under another record's key, which decoding alone would accept.
  if (decoded->identity != identity || gotKind != kind) {
    return Fail(backend::Errorf("get", key, Kind::kCorrupt, "stored object is %s/%s, not %s/%s", gotKind,
                                decoded->identity, kind, identity));
  }
  return std::move(decoded->record);
}

Result<Attestation> Store::GetAttestation(const Context& ctx, std::string_view kind, std::string_view identity,
                                          std::string_view role, std::string_view epoch,
                                          const std::vector<std::int64_t>& terms) const {
  // The terms are checked before any read, so an unusable list fails without touching the backend.
  MORVAK_ASSIGN_OR_RETURN(const std::int64_t term, attestationControllerTerm(role, terms));
  const RecordRef payload{std::string(kind), std::string(identity)};
  MORVAK_ASSIGN_OR_RETURN(std::string key, AttestationKey(payload, role, epoch));
  MORVAK_ASSIGN_OR_RETURN(std::string bytes, readConvergentBytes(*backend_, ctx, key, Kind::kConflict));
  Result<Attestation> decoded = DecodeAttestation(bytes);
  if (!decoded) return Fail(backend::Errorf("read-versions", key, Kind::kCorrupt, "%v", decoded.error()));
  const AttestationSpec& spec = decoded->spec;
  // The slot's key names these fields, so the decoded ones must agree with it. The controller term
  // is compared only if the caller gave one; with empty terms, any stored term is accepted.
  if (spec.payload.kind != kind || spec.payload.identity != identity || spec.role != role || spec.epoch != epoch ||
      (terms.size() == 1 && spec.controllerTerm != term)) {
    return Fail(
        backend::Errorf("read-versions", key, Kind::kCorrupt, "stored attestation does not match the slot it occupies"));
  }
  return *std::move(decoded);
}

}  // namespace morvak::delivery
