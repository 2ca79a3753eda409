// delivery/ledger/: the ledger and its store. This file with
// store_internal.h (the primitives the slots share), slots.h (transition
// slots), reconstruct.h (chain reconstruction), resolve.h (a policy's
// trusted artifacts read from the store); the ledger's records: state_chain.h,
// admission.h, runs.h, genesis.h, observation.h (with the observer answer
// envelope) and observer_checks.h (the facts `observation observe` reads);
// genesis_import.h; the advisory check: check.h, check_status.h
// (its live status) and compile_check.h; decoders.h (the decoder of every
// record kind). It uses delivery/compiler/ and what that uses.
//
// The record store: records filed under their identity and attestations
// under the record, role and epoch they cover, over one storage backend
// that offers no compare-and-set. Every write is a convergent append (read,
// append only when the key does not already hold the exact bytes, read
// back), every read a convergent read (all versions byte-equal). A divergent
// key is reported by a write in its outcome, never as an error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/backend/backend.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/verifier.h"
#include "platform/context.h"
#include "platform/error.h"

namespace morvak::delivery {

// The Occupant of a write that found its key divergent.
inline constexpr std::string_view kDivergentOccupant = "divergent version set";

// What one write left its key resolving to. Every returned error comes with
// no outcome at all.
struct SlotOutcome {
  // This call's own append succeeded and the read-back showed its bytes.
  bool Appended = false;
  // The key resolves to exactly the written bytes.
  bool Converged = false;
  // The writer's identity of the value when converged, kDivergentOccupant
  // when divergent, else empty.
  std::string Occupant;
  // The "conflict" storage failure that reported a divergence.
  std::optional<Error> Conflict;

  // The conflict as a failure. Every caller tests it beside the write's own
  // error: a divergent key fails the write although no error was returned.
  [[nodiscard]] Status Refused() const {
    if (Conflict) return Fail(*Conflict);
    return {};
  }
};

// PutRecord's answer: kind and identity are set whenever the record encoded
// and its key built, even when the append failed.
struct [[nodiscard]] PutRecordResult {
  std::string kind;
  std::string identity;
  Result<SlotOutcome> outcome;
};

// What BindSigner requires, with its failures: a signer, a verifier with an
// active epoch, and the signer signing in that epoch. Needs no store, so a
// caller may ask before it opens one.
Status CheckSignerBinding(const Signer* signer, const Verifier& verifier);

// A small value over a backend it never owns or closes (every copy shares
// it), with an optional writer rule that only BindSigner sets. Operations
// never change the store. Safe to use from several threads when the backend
// is.
class Store {
 public:
  explicit Store(backend::Backend& backend) : backend_(&backend) {}

  // A copy whose every attestation write must come from the verifier's
  // active epoch and an active key of its role. signer must be present and
  // sign in that epoch; it is not kept. Plain failures.
  Result<Store> BindSigner(const Signer* signer, const Verifier& verifier) const;

  // Encodes (and so validates) the record and files its canonical bytes
  // under its object key.
  PutRecordResult PutRecord(const Context& ctx, const Record* record) const;
  // PutRecord of a record of kind whose identity and canonical bytes the
  // caller has just had from EncodeRecord, so it is not encoded again.
  PutRecordResult PutEncodedRecord(const Context& ctx, std::string_view kind, std::string_view identity,
                                   std::string_view bytes) const;
  // Files the attestation's canonical bytes under its attestation key,
  // after the writer rule when one is bound. The signature is not checked.
  Result<SlotOutcome> PutAttestation(const Context& ctx, const Attestation& attestation) const;

  // The record of that kind and identity, proven by its bytes; a divergent
  // object key is "corrupt".
  Result<std::unique_ptr<Record>> GetRecord(const Context& ctx, std::string_view kind,
                                            std::string_view identity) const;
  // The attestation of that record, role and epoch; terms holds at most one
  // controller term, which the stored attestation must then carry. A
  // divergent attestation key is "conflict".
  Result<Attestation> GetAttestation(const Context& ctx, std::string_view kind, std::string_view identity,
                                     std::string_view role, std::string_view epoch,
                                     const std::vector<std::int64_t>& terms = {}) const;

  backend::Backend& backend() const { return *backend_; }
  // The writer rule, or null.
  const Verifier* writer() const { return writer_.get(); }

 private:
  backend::Backend* backend_;
  std::shared_ptr<const Verifier> writer_;
};

// role's stored attestation of kind/identity, of trust's active epoch or
// else of a retained one (as the walk looks them up), verified by trust:
// "no %s attestation for %s/%s" when no such epoch holds one.
Status VerifyStoredAttestation(const Store& store, const Context& ctx, std::string_view kind,
                               std::string_view identity, std::string_view role, const Verifier& trust);

// The first epoch trust revokes (ascending) that holds role's attestation
// of kind/identity, when no active or retained epoch of trust holds one;
// empty otherwise, and when a read fails. It explains a refusal already
// made, so nothing is verified.
std::string RevokedOnlyEpoch(const Store& store, const Context& ctx, std::string_view kind,
                             std::string_view identity, std::string_view role, const Verifier& trust);

}  // namespace morvak::delivery
