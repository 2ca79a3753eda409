// The verifier under fuzzing, shared by the verifier targets. An input is a
// scenario document (testsupport/seeds.h): a trust bundle, a record and its
// attestations, one document a line. The verdicts are held to a model
// worked out from the bundle alone, which signs again with the seed keys
// rather than asking the verifier's own lookup or signature check.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"
#include "delivery/records/verifier.h"
#include "fuzz/fuzz_support.h"
#include "platform/ed25519.h"
#include "platform/sha256.h"
#include "testsupport/seeds.h"
#include "testsupport/trust_fixture.h"

namespace morvak::fuzz {

// The seed keys: public key (hexadecimal) -> seed byte, and key id -> seed byte.
struct SeedKeys {
  std::map<std::string, char> byPublicKey;
  std::map<std::string, char> byKeyId;
  std::vector<delivery::TrustKey> keys;  // role left empty
};

inline const SeedKeys& seedKeys() {
  static const SeedKeys pool = [] {
    SeedKeys p;
    for (int b = delivery::fixture::kFirstKeySeed; b <= delivery::fixture::kLastKeySeed; ++b) {
      const delivery::TrustKey key = delivery::fixture::keyFromSeed(static_cast<char>(b), "");
      p.byPublicKey.emplace(key.publicKey, static_cast<char>(b));
      p.byKeyId.emplace(key.keyId, static_cast<char>(b));
      p.keys.push_back(key);
    }
    return p;
  }();
  return pool;
}

// The message an attestation signs, written out here again (the tag, then
// each field as blank, byte length, blank, bytes) so the model does not
// lean on the code under test.
inline std::string signingInput(const delivery::RecordRef& payload, const delivery::AttestationSpec& s) {
  std::string out = "morvak.attestation.v2";
  for (const std::string& field : {std::string("morvak/v1alpha2"), payload.kind, payload.identity, s.role, s.epoch,
                                   std::to_string(s.controllerTerm), s.keyId, std::string("ed25519")}) {
    out += ' ';
    out += std::to_string(field.size());
    out += ' ';
    out += field;
  }
  return out;
}

// The signature of the attestation's own payload by the seed key b.
inline std::string signatureBy(char b, const delivery::AttestationSpec& s) {
  return HexEncode(Ed25519Sign(delivery::fixture::seed(b), signingInput(s.payload, s)).value());
}

// Why a must not verify for ref under a valid bundle, or "" when it must.
inline std::string modelRefusal(const delivery::TrustBundle& bundle, const delivery::RecordRef& ref,
                                const delivery::Attestation& a) {
  using namespace delivery;
  if (!a.validate()) return "attestation invalid";
  const AttestationSpec& s = a.spec;
  if (s.payload != ref) return "covers another record";
  for (const TrustEpoch& epoch : bundle.spec.epochs) {
    if (epoch.epoch != s.epoch) continue;
    for (const TrustKey& key : epoch.keys) {
      if (key.role != s.role || key.keyId != s.keyId) continue;
      if (epoch.status == "revoked") return "epoch revoked";
      const auto seed = seedKeys().byPublicKey.find(key.publicKey);
      // No one holds the secret of a key from outside the seeds.
      if (seed == seedKeys().byPublicKey.end()) return "key from outside the seeds";
      // Ed25519 signatures are deterministic and strict verification takes
      // no other encoding of one, so the signature must be exactly this.
      if (s.signature != signatureBy(seed->second, s)) return "signature is not the key's";
      return "";
    }
  }
  return "signer unknown for the epoch";
}

// What a verifier built from bundle answers without any record.
inline void checkIndex(const delivery::TrustBundle& bundle, const delivery::Verifier& v) {
  using namespace delivery;
  if (v.Scope() != bundle.spec.scope) broken("Scope is not the bundle's");
  std::string active;
  std::set<std::string> retained;
  for (const TrustEpoch& epoch : bundle.spec.epochs) {
    if (epoch.status == "active") active = epoch.epoch;
    if (epoch.status == "retained") retained.insert(epoch.epoch);
  }
  if (v.ActiveEpoch() != active) broken("ActiveEpoch is not the active epoch");
  if (v.RetainedEpochs() != std::vector<std::string>(retained.begin(), retained.end())) {
    broken("RetainedEpochs are not the retained epochs, ascending");
  }
  for (const TrustEpoch& epoch : bundle.spec.epochs) {
    for (const TrustKey& key : epoch.keys) {
      bool inActive = false;
      for (const TrustEpoch& e : bundle.spec.epochs) {
        if (e.status != "active") continue;
        for (const TrustKey& k : e.keys) inActive = inActive || (k.role == key.role && k.keyId == key.keyId);
      }
      if (v.IsActiveSigner(key.role, key.keyId) != inActive) broken("IsActiveSigner disagrees with the bundle");
      // A key id under a role it does not hold in the active epoch.
      const std::string other = key.role == "observer" ? "planner" : "observer";
      bool otherActive = false;
      for (const TrustEpoch& e : bundle.spec.epochs) {
        if (e.status != "active") continue;
        for (const TrustKey& k : e.keys) otherActive = otherActive || (k.role == other && k.keyId == key.keyId);
      }
      if (v.IsActiveSigner(other, key.keyId) != otherActive) broken("IsActiveSigner ignores the role");
    }
  }
}

// Proves the scenario's record and holds every verdict to the model.
inline void checkScenario(std::string_view in) {
  using namespace delivery;
  const std::vector<std::string_view> docs = fixture::splitDocuments(in);
  if (docs.size() < 2) return;
  // The bundle in any layout the strict reader takes; only the verifier's
  // own check judges it.
  auto bundle = strictDecode<TrustBundle>(docs[0]);
  if (!bundle) return;
  auto verifier = NewVerifier(*bundle);
  if (!verifier) {
    if (bundle->validateRecord()) broken("a valid bundle builds no verifier", verifier.error().message());
    auto decoded = DecodeRecord(docs[0]);
    if (decoded) broken("a bundle the codec accepts builds no verifier", verifier.error().message());
    return;
  }
  checkIndex(*bundle, *verifier);

  auto record = DecodeRecord(docs[1]);
  if (!record) return;
  if (record->identity != Sha256Hex(docs[1])) broken("a record's identity is not the SHA-256 of its bytes");
  const RecordRef ref{std::string(record->record->recordKind()), record->identity};

  std::vector<Attestation> attestations;
  for (std::size_t i = 2; i < docs.size(); ++i) {
    if (auto a = strictDecode<Attestation>(docs[i])) attestations.push_back(std::move(*a));
  }
  std::size_t firstRefused = attestations.size();
  std::set<std::string> roles;
  for (std::size_t i = 0; i < attestations.size(); ++i) {
    const std::string why = modelRefusal(*bundle, ref, attestations[i]);
    const Status got = verifier->VerifyAttestation(ref, attestations[i]);
    if (why.empty() != got.has_value()) {
      broken(why.empty() ? "an attestation the model accepts is refused" : "an attestation the model refuses verifies",
             got ? why : got.error().message());
    }
    if (!why.empty() && firstRefused == attestations.size()) firstRefused = i;
    if (why.empty()) roles.insert(attestations[i].spec.role);
  }

  const Result<std::string> proven = verifier->VerifyRecord(record->record.get(), attestations);
  std::string want;
  if (attestations.size() > kMaxRecordAttestations) {
    want = "record " + ref.kind + " carries " + std::to_string(attestations.size()) + " attestations, limit 2048";
  } else if (firstRefused < attestations.size()) {
    want = "attestation " + std::to_string(firstRefused) + ": ";
  } else {
    for (const std::string& role : RequiredSignerRoles(ref.kind)) {
      if (!roles.contains(role)) {
        want = "record " + ref.kind + "/" + ref.identity + " has no verified " + role + " attestation";
        break;
      }
    }
  }
  if (want.empty()) {
    if (!proven) broken("a record the model proves is refused", proven.error().message());
    if (*proven != Sha256Hex(docs[1])) broken("a proven identity is not the SHA-256 of the record's bytes");
  } else {
    if (proven) broken("a record the model refuses is proven", want);
    const std::string& message = proven.error().message();
    const bool indexed = want.ends_with(": ");
    if (indexed ? !message.starts_with(want) : message != want) broken("the refusal names another cause", message);
  }

  // The verdict does not depend on the order of the attestations.
  std::vector<Attestation> reversed(attestations.rbegin(), attestations.rend());
  if (verifier->VerifyRecord(record->record.get(), reversed).has_value() != proven.has_value()) {
    broken("the order of the attestations changes the verdict");
  }
}

}  // namespace morvak::fuzz
