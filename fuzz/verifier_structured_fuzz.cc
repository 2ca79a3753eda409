// Fuzzes the verifier's trust rules with structure-aware mutation. The
// mutator decodes a scenario (bundle, record, attestations), changes the
// decoded structures (epochs, keys, roles, statuses, previous epochs, record
// fields, attestation fields and lists) as the fuzzer's seed drives it, then
// mostly repairs what a byte change would have broken: key ids from their
// public keys, epoch identities from their keys, the sort orders, the
// attestations' payload and epochs, and their signatures by the seed keys.
// So the inputs keep decoding and reach the rules behind the first identity
// check. The properties are those of fuzz/verifier_check.h.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/declarations/artifacts.h"
#include "delivery/json/canonical.h"
#include "delivery/records/decoders.h"
#include "delivery/records/trust.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/verifier_check.h"
#include "platform/sha256.h"
#include "testsupport/seeds.h"

// Turns one scenario text into another and then checks it. libFuzzer calls the custom mutator to
// rewrite an input in place, and the test entry to run an input through checkScenario. Inside the
// mutator the text becomes a Scenario, takes one to three edits, and is then put back in order
// from the inside out: key ids, epoch identities, the record's identity, attestation fields,
// signatures, text. Each of these is computed from earlier ones, so the order matters. One Rng is
// passed by reference through the edits and repairs, and Marks tells the signing loop which edits
// to leave alone.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {

using namespace morvak;
using namespace morvak::delivery;
using Rng = std::mt19937_64;

// Gives an index below n, or 0 without a draw when n is 0. Index 0 of an empty list is still out
// of range, so callers must test for empty themselves.
std::size_t pick(Rng& rng, std::size_t n) { return n == 0 ? 0 : rng() % n; }
// The remainder runs from 0 to 99, so 70 holds for 0 to 69, 0 never holds and 100 always does.
bool chance(Rng& rng, int percent) { return static_cast<int>(rng() % 100) < percent; }
template <class T>
const T& oneOf(Rng& rng, const std::vector<T>& items) {
  // items must not be empty. The result refers into items, so when a temporary list is passed it
  // has to be copied within the same statement.
  return items[pick(rng, items.size())];
}

std::string randomHex(Rng& rng, std::size_t chars) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(chars, '0');
  for (char& c : out) c = kHex[rng() % 16];
  return out;
}
std::string randomRole(Rng& rng) { return std::string(signerRoles[pick(rng, signerRoles.size())]); }
// The pool's keys carry no role, so it is set on a copy. The same key can be drawn again for
// another role or epoch.
TrustKey seedKey(Rng& rng, std::string role) {
  TrustKey key = oneOf(rng, fuzz::seedKeys().keys);
  key.role = std::move(role);
  return key;
}

// The scenario as the mutator holds it.
struct Scenario {
  TrustBundle bundle;
  std::unique_ptr<Record> record;
  // Position matters: Marks is indexed by it.
  std::vector<Attestation> attestations;
};

// Decodes a scenario document without judging it: the structures as the
// strict reader makes them, valid or not.
std::optional<Scenario> parse(std::string_view text) {
  const std::vector<std::string_view> docs = fixture::splitDocuments(text);
  if (docs.size() < 2) return std::nullopt;
  Scenario s;
  if (auto bundle = strictDecode<TrustBundle>(docs[0])) {
    s.bundle = std::move(*bundle);
  } else {
    return std::nullopt;
  }
  // Read as a tree first, because the kind has to be known before a decoder can be chosen.
  auto tree = validateCanonicalJSON(docs[1]);
  if (!tree || !tree->root().is_object()) return std::nullopt;
  const std::optional<json::Value> kind = tree->root().Find("kind");
  if (!kind || !kind->is_string()) return std::nullopt;
  const Decoder decoder = findDecoder(kind->text());
  if (decoder == nullptr) return std::nullopt;
  auto record = decoder(tree->root());
  if (!record) return std::nullopt;
  s.record = std::move(*record);
  for (std::size_t i = 2; i < docs.size(); ++i) {
    // An attestation that does not decode is dropped from the scenario; checkScenario skips such
    // lines as well.
    if (auto a = strictDecode<Attestation>(docs[i])) s.attestations.push_back(std::move(*a));
  }
  return s;
}

// Makes one edit and leaves identities and sort order stale for repairBundle. An edit that needs
// an epoch or key and finds none does nothing.
void mutateBundle(Rng& rng, TrustBundle& bundle) {
  auto& epochs = bundle.spec.epochs;
  // Repeated entries are weights: active and retained are drawn two times in six each, the others
  // once.
  const std::vector<std::string> statuses = {"active", "retained", "revoked", "active", "retained", "expired"};
  // The pointer refers into epochs and holds only until that list changes size, so no case uses e
  // after adding or erasing an epoch.
  auto anyEpoch = [&]() -> TrustEpoch* { return epochs.empty() ? nullptr : &epochs[pick(rng, epochs.size())]; };
  TrustEpoch* e = anyEpoch();
  switch (pick(rng, 14)) {
    case 0:
      // Status is not an input to EpochIdentity, so the epoch keeps its identity. Several epochs,
      // or none, may end up active.
      if (e) e->status = oneOf(rng, statuses);
      break;
    case 1:
      if (e) epochs.erase(epochs.begin() + (e - epochs.data()));
      break;
    case 2: {
      // The epoch's own identity is left unset; repairBundle works it out from the scope, the
      // previous epoch and the keys.
      TrustEpoch fresh;
      fresh.previousEpoch = e && chance(rng, 70) ? e->epoch : "genesis";
      fresh.status = oneOf(rng, statuses);
      std::vector<TrustKey> keys;
      for (std::size_t n = 1 + pick(rng, 3); n > 0; --n) keys.push_back(seedKey(rng, randomRole(rng)));
      fresh.keys = json::List<TrustKey>(std::move(keys));
      epochs.push_back(std::move(fresh));
      break;
    }
    case 3:
      // Copied before the push, since growing the list can move the epoch that e points to.
      if (e) epochs.push_back(TrustEpoch(*e));
      break;
    case 4:
      if (epochs.size() > 1) std::swap(epochs[pick(rng, epochs.size())], epochs[pick(rng, epochs.size())]);
      break;
    case 5:
      if (e) {
        const TrustEpoch* other = anyEpoch();
        // 40% genesis, 42% (0.6 x 0.7) an epoch of this bundle, possibly e itself, and 18% a
        // random digest.
        e->previousEpoch = chance(rng, 40) ? "genesis" : chance(rng, 70) ? other->epoch : randomHex(rng, 64);
      }
      break;
    case 6:
      if (e && !e->keys.empty()) e->keys[pick(rng, e->keys.size())].role = randomRole(rng);
      break;
    case 7:
      if (e && !e->keys.empty()) e->keys.erase(e->keys.begin() + pick(rng, e->keys.size()));
      break;
    case 8:
      if (e) e->keys.push_back(seedKey(rng, randomRole(rng)));
      break;
    case 9:
      if (e && !e->keys.empty()) {
        TrustKey& key = e->keys[pick(rng, e->keys.size())];
        key = seedKey(rng, key.role);
      }
      break;
    case 10:
      // The key sort in repairBundle undoes this swap nine times in ten, so unsorted keys get
      // through only when that step is left out.
      if (e && e->keys.size() > 1) std::swap(e->keys[pick(rng, e->keys.size())], e->keys[pick(rng, e->keys.size())]);
      break;
    case 11:
      bundle.spec.scope = oneOf(rng, std::vector<std::string>{"prod", "staging", "prod", "Prod", "", "a b"});
      break;
    case 12:
      if (e && !e->keys.empty()) {
        TrustKey& key = e->keys[pick(rng, e->keys.size())];
        switch (pick(rng, 4)) {
          case 0: key.algorithm = "ed448"; break;
          case 1: std::transform(key.publicKey.begin(), key.publicKey.end(), key.publicKey.begin(), ::toupper); break;
          // The repair still derives a key id from this key, but byKeyId has no seed for it, so
          // the signing loop leaves its attestations with the signature they had.
          case 2: key.publicKey = randomHex(rng, 64); break;  // a key no seed holds
          default: key.publicKey.pop_back(); break;
        }
      }
      break;
    default:
      if (e && !e->keys.empty()) {
        TrustEpoch* to = anyEpoch();
        const std::size_t i = pick(rng, e->keys.size());
        // When both picks are the same epoch nothing is erased, and the key ends up in it twice.
        to->keys.push_back(e->keys[i]);
        if (to != e) e->keys.erase(e->keys.begin() + i);
      }
      break;
  }
}

void mutateRecord(Rng& rng, Record& record, const TrustBundle& trust) {
  auto epochOrDigest = [&]() {
    // 70% an epoch of the trust bundle; the rest splits evenly between genesis and a random
    // digest. An empty bundle goes straight to that split.
    if (!trust.spec.epochs.empty() && chance(rng, 70)) return trust.spec.epochs[pick(rng, trust.spec.epochs.size())].epoch;
    return chance(rng, 50) ? std::string("genesis") : randomHex(rng, 64);
  };
  if (auto* b = dynamic_cast<TrustBundle*>(&record)) {
    mutateBundle(rng, *b);
  } else if (auto* t = dynamic_cast<TrustTransition*>(&record)) {
    TrustTransitionSpec& s = t->spec;
    switch (pick(rng, 8)) {
      case 0:
        s.reason = oneOf(rng, std::vector<std::string>{"genesis", "scheduled-rotation", "signer-loss",
                                                       "suspected-compromise", "scope-change", "whim"});
        break;
      case 1: s.previousTransition = chance(rng, 50) ? "genesis" : randomHex(rng, 64); break;
      case 2:
        // 40% none, 48% (0.6 x 0.8) a random bundle digest, 12% a reference of another kind.
        s.previousBundle = chance(rng, 40)   ? RecordRef{"TrustBundle", "none"}
                           : chance(rng, 80) ? RecordRef{"TrustBundle", randomHex(rng, 64)}
                                             : RecordRef{"Admission", randomHex(rng, 64)};
        break;
      case 3:
        s.newBundle = chance(rng, 85) ? RecordRef{"TrustBundle", randomHex(rng, 64)}
                                      : RecordRef{"TrustedArtifact", randomHex(rng, 64)};
        break;
      case 4: s.previousEpoch = epochOrDigest(); break;
      case 5: s.newEpoch = epochOrDigest(); break;
      case 6: s.incident = chance(rng, 50) ? "none" : chance(rng, 80) ? randomHex(rng, 64) : "n/a"; break;
      default: s.scope = chance(rng, 80) ? "staging" : "Staging"; break;
    }
  } else if (auto* a = dynamic_cast<TrustedArtifact*>(&record)) {
    TrustedArtifactSpec& s = a->spec;
    switch (pick(rng, 6)) {
      case 0:
        s.status = oneOf(rng, std::vector<std::string>{"candidate", "pinned", "revoked", "retired"});
        break;
      case 1: s.digest = chance(rng, 85) ? "sha256:" + randomHex(rng, 64) : randomHex(rng, 64); break;
      case 2:
        if (chance(rng, 50)) {
          s.supportedSchemas.push_back("morvak/v1alpha2");
        } else {
          s.supportedSchemas = {"morvak/v1alpha2"};
        }
        break;
      case 3: s.coordinate = chance(rng, 80) ? "registry.example.com/morvak/other" : s.coordinate + ":1.0"; break;
      // One draw in ten is a digit short of 40.
      case 4: s.provenance.sourceCommit = randomHex(rng, chance(rng, 90) ? 40 : 39); break;
      default: s.provenance.builder = "sha256:" + randomHex(rng, 64); break;
    }
  }
  // Kinds without a case here are still re-identified and re-attested.
}

// What the repair must leave as the mutation made it.
struct Marks {
  // Indexed by attestation position, like the two lists below. True keeps an altered signature
  // from being signed over.
  std::vector<bool> keepSignature;
  // True keeps a reference to another record; it is still signed, so the signature fits the wrong
  // payload.
  std::vector<bool> keepPayload;
  std::vector<int> signerSeed;  // a seed other than the key id's, or 0
};

// A third of the draws edit the list and the rest edit one field. marks needs an entry for each
// position in the list.
void mutateAttestations(Rng& rng, std::vector<Attestation>& list, Marks& marks, const TrustBundle& trust) {
  const auto& epochs = trust.spec.epochs;
  const std::size_t n = list.size();
  // This is 0 for an empty list, so each use below is guarded by a test of n.
  const std::size_t i = pick(rng, n);
  switch (pick(rng, 12)) {
    case 0:
      if (n > 0) list.erase(list.begin() + i);
      return;
    case 1:
      if (n > 0) list.push_back(Attestation(list[i]));
      return;
    case 2:
      if (n > 1) std::swap(list[i], list[pick(rng, n)]);
      return;
    case 3: {
      // A fresh attestation by some key of the bundle.
      if (epochs.empty()) return;
      const TrustEpoch& e = epochs[pick(rng, epochs.size())];
      if (e.keys.empty()) return;
      const TrustKey& k = e.keys[pick(rng, e.keys.size())];
      // Only a template: the lines below set the signer's fields, and the mutator later sets the
      // payload and usually the signature.
      Attestation a = n > 0 ? list[i] : fixture::attest({"TrustBundle", std::string(64, 'a')}, "planner",
                                                       std::string(64, 'a'), 1);
      a.spec.role = k.role;
      a.spec.epoch = e.epoch;
      a.spec.keyId = k.keyId;
      a.spec.controllerTerm = fixture::defaultTerm(k.role);
      list.push_back(std::move(a));
      return;
    }
    default:
      break;
  }
  if (n == 0) return;
  AttestationSpec& s = list[i].spec;
  switch (pick(rng, 8)) {
    case 0: s.role = randomRole(rng); break;
    case 1:
      s.epoch = !epochs.empty() && chance(rng, 80) ? epochs[pick(rng, epochs.size())].epoch : randomHex(rng, 64);
      break;
    case 2:
      if (!epochs.empty() && chance(rng, 70)) {
        // Drawn apart from s.epoch, so the key id may belong to an epoch the attestation does not
        // name, which modelRefusal answers with an unknown signer.
        const TrustEpoch& e = epochs[pick(rng, epochs.size())];
        if (!e.keys.empty()) s.keyId = e.keys[pick(rng, e.keys.size())].keyId;
      } else {
        s.keyId = oneOf(rng, fuzz::seedKeys().keys).keyId;
      }
      break;
    case 3:
      s.controllerTerm = oneOf(rng, std::vector<std::int64_t>{0, 1, 2, 7, 9007199254740991, 9007199254740992, -1});
      break;
    case 4:
      marks.keepPayload[i] = true;
      if (chance(rng, 50)) {
        s.payload.kind = std::string(ledgerKinds()[pick(rng, ledgerKinds().size())].kind);
      } else {
        s.payload.identity = randomHex(rng, 64);
      }
      break;
    case 5:
      if (!s.signature.empty()) {
        marks.keepSignature[i] = true;
        char& c = s.signature[pick(rng, s.signature.size())];
        // A 0 becomes 1 and any other character becomes 0, so the signature is sure to change.
        c = c == '0' ? '1' : '0';
      }
      break;
    // signingInput writes the algorithm as a constant, so this edit leaves the signed message as
    // it was.
    case 6: s.algorithm = "ed448"; break;
    // Starts at 1 because 0 means that no seed was chosen.
    default: marks.signerSeed[i] = 1 + static_cast<int>(pick(rng, fixture::kLastKeySeed)); break;
  }
}

// Key ids from public keys, epoch identities from their keys (following
// previous epochs that moved), and the sort orders; each step now and then
// left out so the rules it serves are reached too. Returns old epoch
// identity -> new.
std::map<std::string, std::string> repairBundle(Rng& rng, TrustBundle& bundle) {
  auto& epochs = bundle.spec.epochs;
  // Key ids come first, because the key sort and the epoch identities below both read them.
  if (chance(rng, 95)) {
    for (TrustEpoch& e : epochs) {
      for (TrustKey& k : e.keys) {
        // A public key that does not decode to 32 bytes, such as one mutateBundle cut short, keeps
        // its old key id.
        if (auto raw = HexDecode(k.publicKey); raw && raw->size() == 32) k.keyId = KeyIdentity(*raw).value();
      }
    }
  }
  if (chance(rng, 90)) {
    for (TrustEpoch& e : epochs) {
      std::sort(e.keys.begin(), e.keys.end(), [](const TrustKey& a, const TrustKey& b) { return a.keyId < b.keyId; });
    }
  }
  std::map<std::string, std::string> moved;
  if (chance(rng, 95)) {
    // Links are matched on the identities as they stood on entry, since e.epoch changes during the
    // rounds and would no longer match what previousEpoch names.
    std::vector<std::string> oldIds;
    std::vector<std::string> oldPrevious;
    for (const TrustEpoch& e : epochs) {
      oldIds.push_back(e.epoch);
      oldPrevious.push_back(e.previousEpoch);
    }
    // Until nothing moves; a chain is as deep as the bundle is long at most.
    bool changed = true;
    // Take B listed before A, with A as B's previous epoch. Round one computes B from A's old
    // identity and then moves A; round two gives B the new one and moves B again. The bound also
    // ends the loop for epochs that name each other, which might never settle.
    for (std::size_t round = 0; changed && round < epochs.size(); ++round) {
      changed = false;
      for (std::size_t i = 0; i < epochs.size(); ++i) {
        TrustEpoch& e = epochs[i];
        for (std::size_t j = 0; j < epochs.size(); ++j) {
          if (j != i && oldIds[j] == oldPrevious[i]) e.previousEpoch = epochs[j].epoch;
        }
        std::vector<std::string> ids;
        for (const TrustKey& k : e.keys) ids.push_back(k.keyId);
        auto id = EpochIdentity(bundle.spec.scope, e.previousEpoch, ids);
        if (id && *id != e.epoch) {
          e.epoch = std::move(*id);
          changed = true;
        }
      }
    }
    // Has to run before the epochs are sorted, while index i still pairs old with new. If two
    // epochs shared an old identity, emplace keeps the first.
    for (std::size_t i = 0; i < epochs.size(); ++i) moved.emplace(oldIds[i], epochs[i].epoch);
  }
  if (chance(rng, 90)) {
    std::sort(epochs.begin(), epochs.end(), [](const TrustEpoch& a, const TrustEpoch& b) { return a.epoch < b.epoch; });
  }
  return moved;
}

// Returns an empty string when a part cannot be encoded. A real result is never empty, since it
// holds at least one line break.
std::string encodeScenario(const Scenario& s, std::size_t maxAttestations) {
  auto bundle = canonicalJSON(s.bundle);
  auto record = s.record->canonicalDigestOf();
  if (!bundle || !record) return {};
  std::string out = std::move(*bundle);
  out += '\n';
  out += record->bytes;
  for (std::size_t i = 0; i < s.attestations.size() && i < maxAttestations; ++i) {
    auto a = canonicalJSON(s.attestations[i]);
    if (!a) return {};
    out += '\n';
    out += *a;
  }
  return out;
}

// Built on first use and kept for the whole run, so references picked from it stay valid.
const std::vector<std::string>& seedDocuments() {
  static const std::vector<std::string> docs = [] {
    std::vector<std::string> out;
    for (const auto& [name, doc] : fixture::scenarioSeeds()) out.push_back(doc);
    return out;
  }();
  return docs;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz::writeSeedsIfAsked(*argc, *argv, fixture::scenarioSeeds);
  // Mutations add epochs, keys and attestations, so inputs may grow well
  // past the largest seed. Every input hits thousands of features, for
  // which the entropic schedule's bookkeeping costs several times the run
  // itself: without it the same time reaches more.
  fuzz::defaultFlags(argc, argv, {"-max_len=32768", "-entropic=0"});
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
  // The structured edits draw only from this generator, so they follow from the input and the
  // seed.
  Rng rng(seed);
  // Now and then a plain byte mutation, for the readers' refusals.
  if (chance(rng, 10)) return LLVMFuzzerMutate(data, size, maxSize);

  std::optional<Scenario> parsed = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  // An input that does not parse is replaced by a seed scenario, so the structured edits still
  // have something to work on.
  if (!parsed) parsed = parse(oneOf(rng, seedDocuments()));
  if (!parsed) return LLVMFuzzerMutate(data, size, maxSize);
  Scenario& s = *parsed;
  const std::size_t before = s.attestations.size();
  // At most three edits follow and each adds at most one attestation, so eight spare entries cover
  // every position.
  Marks marks{std::vector<bool>(before + 8), std::vector<bool>(before + 8), std::vector<int>(before + 8)};

  for (std::size_t n = 1 + pick(rng, 3); n > 0; --n) {
    switch (pick(rng, 3)) {
      case 0: mutateBundle(rng, s.bundle); break;
      case 1: mutateRecord(rng, *s.record, s.bundle); break;
      default:
        if (s.attestations.size() < before + 8) mutateAttestations(rng, s.attestations, marks, s.bundle);
        break;
    }
  }

  const std::map<std::string, std::string> moved = repairBundle(rng, s.bundle);
  // The returned map is dropped: attestations name epochs of the trust bundle, not of a bundle
  // that is the record. This must precede the reference below, as it changes the record's
  // identity.
  if (auto* inner = dynamic_cast<TrustBundle*>(s.record.get())) repairBundle(rng, *inner);
  RecordRef ref{std::string(s.record->recordKind()), ""};
  // A record EncodeRecord refuses can still have a digest, which encodeScenario also uses. If both
  // fail, the identity stays empty and encodeScenario returns nothing, so the input is left
  // unchanged.
  if (auto encoded = EncodeRecord(s.record.get())) {
    ref.identity = encoded->identity;
  } else if (auto digest = s.record->canonicalDigestOf()) {
    ref.identity = digest->identity;
  }
  const bool resign = chance(rng, 95);
  for (std::size_t i = 0; i < s.attestations.size(); ++i) {
    AttestationSpec& a = s.attestations[i].spec;
    // Epoch and payload are part of the signed message, so both are settled before the signature
    // is made.
    if (auto to = moved.find(a.epoch); to != moved.end() && chance(rng, 95)) a.epoch = to->second;
    if (!marks.keepPayload[i]) a.payload = ref;
    if (!resign || marks.keepSignature[i]) continue;
    char signer = static_cast<char>(marks.signerSeed[i]);
    if (signer == 0) {
      const auto held = fuzz::seedKeys().byKeyId.find(a.keyId);
      // No seed holds this key id, so there is nothing to sign with and the old signature stays.
      if (held == fuzz::seedKeys().byKeyId.end()) continue;
      signer = held->second;
    }
    a.signature = fuzz::signatureBy(signer, a);
  }

  // Halves the attestations kept until the text fits: five are tried as 5, 2, 1, then 0. The
  // bundle and record are never cut.
  for (std::size_t keep = s.attestations.size(); true; keep /= 2) {
    const std::string out = encodeScenario(s, keep);
    if (out.empty()) break;
    if (out.size() <= maxSize) {
      std::memcpy(data, out.data(), out.size());
      return out.size();
    }
    // Stops after the try without attestations; halving 0 gives 0 again and the loop would not
    // end.
    if (keep == 0) break;
  }
  return size;  // nothing that fits: the input stays as it was
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::checkScenario(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
