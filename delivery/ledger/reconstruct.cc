#include "delivery/ledger/reconstruct.h"

#include <algorithm>
#include <array>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "delivery/backend/backend.h"
#include "delivery/ledger/slots.h"
#include "delivery/ledger/store_internal.h"
#include "delivery/records/digest.h"
#include "delivery/records/key.h"
#include "delivery/records/validate.h"
#include "platform/format.h"
#include "platform/workers.h"

namespace morvak::delivery {
namespace {

using backend::Kind;

// In the order of Anomaly.
constexpr std::array<std::string_view, 9> kAnomalyNames = {
    "",          "corrupt",        "unavailable",         "missing-child", "missing-parent",
    "generation-gap", "incompatible-record", "unverifiable", "rollback",
};

constexpr std::int64_t kLastGeneration = (std::int64_t{1} << 53) - 1;

Error freeze(std::string_view scope, std::int64_t generation, Anomaly anomaly, std::optional<Error> cause) {
  return FrozenScope{std::string(scope), generation, anomaly, std::move(cause)}.AsError();
}

// Generation g proven as far as it can be without the generations before
// it: its slot's read and, when that found a transition, every step after
// the parent link, in the walk's order, up to the first refusal.
struct GenerationProof {
  Result<SlotTransition> slot;
  Status proven;  // a frozen scope at g, unless every step passed
  StateSnapshot snapshot;
};

// Where the walk takes each generation's proof from, in chain order.
class ProofSource {
 public:
  // The proof of g, the next generation of the walk, whose head is parent.
  virtual GenerationProof take(std::int64_t g, const std::string& parent) = 0;
  // Slot g's read, to prove that the chain ended before it.
  virtual Result<SlotTransition> probe(std::int64_t g) = 0;

 protected:
  ~ProofSource() = default;
};

// One walk's fixed inputs, shared by the steps that prove it.
struct Prover {
  const Store& store;
  const Context& ctx;
  std::string_view scope;
  const Verifier* trust;

  // A corrupt store anywhere in the chain of causes is "corrupt"; every
  // other read failure, a fork included, is "unavailable".
  Error freezeBackend(std::int64_t g, Error failure) const {
    const bool corrupt = failure.Is(backend::kStorageDomain, backend::KindName(Kind::kCorrupt));
    return freeze(scope, g, corrupt ? Anomaly::kCorrupt : Anomaly::kUnavailable, std::move(failure));
  }

  Status verifyRecord(const Record& record, std::string_view identity) const {
    if (trust == nullptr) return {};
    const std::string_view kind = record.recordKind();
    MORVAK_ASSIGN_OR_RETURN(const std::vector<Attestation> attestations,
                            fetchAttestations(store, ctx, kind, identity, RequiredSignerRoles(kind), *trust));
    // The identity was proven against the record's bytes as it was read.
    MORVAK_TRY(trust->VerifyIdentifiedRecord(RecordRef{std::string(kind), std::string(identity)}, attestations));
    return {};
  }

  Result<StateSnapshot> readSnapshot(std::int64_t g, const std::string& identity) const {
    Result<std::unique_ptr<Record>> got = store.GetRecord(ctx, StateSnapshot::kKind, identity);
    if (!got) {
      if (backend::IsAbsent(got.error())) {
        return Fail(freeze(scope, g, Anomaly::kMissingChild, Errorf("snapshot %s is not stored", identity)));
      }
      return Fail(freezeBackend(g, std::move(got).error()));
    }
    // GetRecord has proven the kind.
    StateSnapshot snapshot = std::move(static_cast<StateSnapshot&>(**got));
    if (snapshot.spec.scope != scope) {
      return Fail(freeze(scope, g, Anomaly::kIncompatibleRecord,
                         Errorf("snapshot belongs to scope %q", snapshot.spec.scope)));
    }
    if (Status st = verifyRecord(snapshot, identity); !st) {
      return Fail(freeze(scope, g, Anomaly::kUnverifiable, std::move(st).error()));
    }
    return snapshot;
  }

  // Present and intact; the children's own attestations are not examined.
  Status proveChildrenExist(std::int64_t g, const json::List<RecordRef>& refs) const {
    for (const RecordRef& ref : refs) {
      Result<std::unique_ptr<Record>> got = store.GetRecord(ctx, ref.kind, ref.identity);
      if (got) continue;
      if (backend::IsAbsent(got.error())) {
        return Fail(freeze(scope, g, Anomaly::kMissingChild,
                           Errorf("referenced %s/%s is not stored", ref.kind, ref.identity)));
      }
      return Fail(freezeBackend(g, std::move(got).error()));
    }
    return {};
  }

  // Slot g was found empty: the chain ends there only if g + 1 is empty
  // too, or a generation would be skipped.
  Status proveNoGenerationGap(std::int64_t g, ProofSource& proofs) const {
    if (g >= kLastGeneration) return {};
    Result<SlotTransition> next = proofs.probe(g + 1);
    if (next) {
      return Fail(
          freeze(scope, g, Anomaly::kGenerationGap, Errorf("generation %d is absent while %d exists", g, g + 1)));
    }
    if (backend::IsAbsent(next.error())) return {};
    return Fail(freezeBackend(g + 1, std::move(next).error()));
  }

  // Generation g as far as it can be proven without the generations before
  // it. Given the chain head as parent, a transition that does not name it
  // ends the proof at once, as the walk refuses it before reading more of
  // it; without (proving ahead of the walk) that link is left to the walk.
  // Once stop is requested nobody takes the proof, so it ends early.
  GenerationProof proveGeneration(std::int64_t g, const std::string* parent, const std::stop_token& stop) const {
    GenerationProof proof{ReadIdentifiedTransitionSlot(store, ctx, scope, g), {}, {}};
    if (!proof.slot || (parent != nullptr && proof.slot->transition.spec.parent != *parent)) return proof;
    proof.proven = proveTransition(g, *proof.slot, proof.snapshot, stop);
    return proof;
  }

  Status proveTransition(std::int64_t g, const SlotTransition& slot, StateSnapshot& snapshot,
                         const std::stop_token& stop) const {
    // The slot's read proved the identity against the record's bytes.
    if (Status st = verifyRecord(slot.transition, slot.identity); !st) {
      return Fail(freeze(scope, g, Anomaly::kUnverifiable, std::move(st).error()));
    }
    if (stop.stop_requested()) return {};
    const StateTransitionSpec& spec = slot.transition.spec;
    MORVAK_TRY(proveChildrenExist(g, spec.records));
    if (stop.stop_requested()) return {};
    MORVAK_ASSIGN_OR_RETURN(snapshot, readSnapshot(g, spec.snapshot));
    if (snapshot.spec.generation != g) {
      return Fail(freeze(scope, g, Anomaly::kIncompatibleRecord,
                         Errorf("snapshot claims generation %d", snapshot.spec.generation)));
    }
    return {};
  }

  // The checkpoint is what its slot holds, attested, and its generation
  // still holds the transition it names. Every refusal is at its generation.
  Result<Checkpoint> verifyCheckpoint(const Checkpoint& given) const {
    const std::int64_t g = given.spec.generation;
    if (given.spec.scope != scope) {
      return Fail(
          freeze(scope, g, Anomaly::kIncompatibleRecord, Errorf("checkpoint belongs to scope %q", given.spec.scope)));
    }
    Result<std::string> givenId = RecordIdentityOf(given);
    if (!givenId) return Fail(freeze(scope, g, Anomaly::kCorrupt, std::move(givenId).error()));
    Result<Checkpoint> stored = ReadCheckpoint(store, ctx, scope, g);
    if (!stored) {
      if (backend::IsAbsent(stored.error())) {
        return Fail(freeze(scope, g, Anomaly::kMissingChild, Errorf("no checkpoint is stored at that generation")));
      }
      return Fail(freezeBackend(g, std::move(stored).error()));
    }
    Result<std::string> storedId = RecordIdentityOf(*stored);
    if (!storedId) return Fail(freeze(scope, g, Anomaly::kCorrupt, std::move(storedId).error()));
    if (*storedId != *givenId) {
      return Fail(freeze(scope, g, Anomaly::kRollback,
                         Errorf("stored checkpoint %s is not the retained checkpoint %s", *storedId, *givenId)));
    }
    if (Status st = verifyRecord(*stored, *storedId); !st) {
      return Fail(freeze(scope, g, Anomaly::kUnverifiable, std::move(st).error()));
    }
    Result<SlotTransition> transition = ReadIdentifiedTransitionSlot(store, ctx, scope, g);
    if (!transition) {
      if (backend::IsAbsent(transition.error())) {
        return Fail(freeze(scope, g, Anomaly::kRollback, Errorf("the checkpointed generation no longer exists")));
      }
      return Fail(freezeBackend(g, std::move(transition).error()));
    }
    if (transition->identity != stored->spec.transition) {
      return Fail(freeze(scope, g, Anomaly::kRollback,
                         Errorf("generation %d now holds %s, checkpoint names %s", g, transition->identity,
                                stored->spec.transition)));
    }
    return stored;
  }
};

// Each generation proven when the walk reaches it, on the calling thread:
// the walk's reads in the walk's order, and none past the first refusal.
class InTurnProofs final : public ProofSource {
 public:
  explicit InTurnProofs(const Prover& prove) : prove_(prove) {}
  GenerationProof take(std::int64_t g, const std::string& parent) override {
    return prove_.proveGeneration(g, &parent, std::stop_token());
  }
  Result<SlotTransition> probe(std::int64_t g) override {
    return ReadIdentifiedTransitionSlot(prove_.store, prove_.ctx, prove_.scope, g);
  }

 private:
  const Prover& prove_;
};

// Generations proven ahead of the walk on threads, a few per thread, and
// taken in chain order, so the first refusal in chain order is the walk's
// whichever proof finished first. The slot after the chain's end is among
// them: the probe takes its read. What the walk has not taken when it ends
// is dropped, and the proofs still running are told to stop.
//
// What the threads share is read-only or made for it: the store and its
// backend (safe from several threads, as every backend is), the verifier
// (never changed once built; each key of it, set up once, verifies on any
// thread) and the decoder table (built before first use). Each thread
// hashes through its own digest context and verifies through its own
// OpenSSL context.
class AheadProofs final : public ProofSource {
 public:
  // Enough proofs in hand that a thread rarely waits on the one the walk
  // needs, and few enough that the memory held is a few generations a
  // thread whatever the chain's length.
  static constexpr std::size_t kWindowPerThread = 4;

  AheadProofs(const Prover& prove, std::int64_t first, std::int64_t count, int threads)
      : first_(first),
        work_(threads, count, kWindowPerThread * static_cast<std::size_t>(threads),
              [&prove, first](std::int64_t i, std::stop_token stop) {
                return prove.proveGeneration(first + i, nullptr, stop);
              }) {}
  GenerationProof take(std::int64_t g, const std::string&) override { return work_.Take(g - first_); }
  Result<SlotTransition> probe(std::int64_t g) override { return work_.Take(g - first_).slot; }

 private:
  const std::int64_t first_;
  OrderedWork<GenerationProof> work_;
};

// The walk from generation g on, judging each proof in chain order: what
// only the generations before can tell (the parent link and the chain
// digest's fold), the cap, the stop generation and the chain's end.
Result<Reconstruction> walk(const Prover& prove, Reconstruction head, std::string parent, std::int64_t g,
                            std::int64_t n, std::optional<std::int64_t> stop, ProofSource& proofs) {
  const std::string_view scope = prove.scope;
  for (std::int64_t rep = 0;; ++rep) {
    if (rep == n) {
      return Fail(freeze(scope, g, Anomaly::kUnavailable, Errorf("walk exceeded %d generations", n)));
    }
    GenerationProof proof = proofs.take(g, parent);
    if (!proof.slot) {
      if (!backend::IsAbsent(proof.slot.error())) return Fail(prove.freezeBackend(g, std::move(proof.slot).error()));
      MORVAK_TRY(prove.proveNoGenerationGap(g, proofs));
      if (head.Transition.empty()) {
        return Fail(freeze(scope, 0, Anomaly::kMissingChild, Errorf("scope has no genesis generation")));
      }
      return head;
    }
    ++head.Walked;
    const StateTransitionSpec& spec = proof.slot->transition.spec;
    if (spec.parent != parent) {
      return Fail(freeze(scope, g, Anomaly::kMissingParent,
                         Errorf("transition names parent %s, chain head is %s", spec.parent, parent)));
    }
    MORVAK_TRY(proof.proven);
    std::string& identity = proof.slot->identity;
    Result<std::string> chain = ChainDigest(head.Chain, scope, g, identity);
    if (!chain) return Fail(freeze(scope, g, Anomaly::kCorrupt, std::move(chain).error()));

    head.Generation = g;
    head.Transition = identity;
    head.Snapshot = std::move(proof.snapshot);
    head.Chain = *std::move(chain);
    parent = std::move(identity);
    if (stop && g >= *stop) return head;
    // No generation can follow the last one: its slot key cannot be built,
    // and that is the end of the chain, not a failed read.
    if (g == kLastGeneration) return head;
    ++g;
  }
}

}  // namespace

std::string_view AnomalyName(Anomaly anomaly) { return kAnomalyNames[static_cast<std::size_t>(anomaly)]; }

Error FrozenScope::AsError() const {
  std::string text = Sprintf("scope %q frozen at generation %d: %s", Scope, Generation, AnomalyName(Anomaly));
  if (Err) {
    text += ": ";
    text += Err->message();
  }
  Error e = Error(std::move(text)).WithKind(kFrozenDomain, std::string(AnomalyName(Anomaly)));
  if (Err) e = std::move(e).WithCause(*Err);
  return e;
}

Anomaly FrozenAnomaly(const Error& e) {
  const Error* frozen = e.Find(kFrozenDomain);
  if (frozen == nullptr) return Anomaly::kNone;
  for (std::size_t i = 1; i < kAnomalyNames.size(); ++i) {
    if (frozen->kind() == kAnomalyNames[i]) return static_cast<Anomaly>(i);
  }
  return Anomaly::kNone;
}

Result<Checkpoint> ReadCheckpoint(const Store& store, const Context& ctx, std::string_view scope,
                                  std::int64_t generation) {
  MORVAK_ASSIGN_OR_RETURN(const std::string key, CheckpointKey(scope, generation));
  MORVAK_ASSIGN_OR_RETURN(const std::string bytes, readConvergentBytes(store.backend(), ctx, key, Kind::kConflict));
  Result<DecodedRecord> decoded = DecodeRecord(bytes);
  if (!decoded) return Fail(backend::Errorf("get", key, Kind::kCorrupt, "%v", decoded.error()));
  const Checkpoint* checkpoint = recordAs<Checkpoint>(*decoded);
  if (checkpoint == nullptr) {
    return Fail(backend::Errorf("get", key, Kind::kCorrupt, "checkpoint slot resolves to %s",
                                decoded->record->recordKind()));
  }
  if (checkpoint->spec.scope != scope || checkpoint->spec.generation != generation) {
    return Fail(backend::Errorf("get", key, Kind::kCorrupt, "checkpoint does not match the slot it occupies"));
  }
  return *checkpoint;
}

Result<Reconstruction> Reconstruct(const Store& store, const Context& ctx, std::string_view scope,
                                   const Checkpoint* from, const Verifier* trust, std::optional<std::int64_t> stop,
                                   std::int64_t cap, int threads) {
  MORVAK_TRY(validateIdentifier("reconstruct scope", scope));
  const Prover prove{store, ctx, scope, trust};

  Reconstruction head;
  head.Scope = std::string(scope);
  std::string parent = "genesis";
  head.Chain = "genesis";
  std::int64_t g = 0;
  if (from != nullptr) {
    MORVAK_ASSIGN_OR_RETURN(const Checkpoint checkpoint, prove.verifyCheckpoint(*from));
    const CheckpointSpec& spec = checkpoint.spec;
    head.From = head.Generation = spec.generation;
    head.Transition = parent = spec.transition;
    head.Chain = spec.chain;
    // Proven for scope and attestations only: the checkpoint vouches for
    // its generation and chain.
    MORVAK_ASSIGN_OR_RETURN(head.Snapshot, prove.readSnapshot(spec.generation, spec.snapshot));
    g = spec.generation + 1;
  }
  const std::int64_t n = cap >= 1 && cap <= kMaxWalk ? cap : kMaxWalk;

  // The generations the walk may read: n slots from g, the probe past the
  // last of them, none past the last generation, and none past the one
  // after the stop generation.
  std::int64_t reachable = std::min(n, kLastGeneration - g) + 1;
  if (stop && *stop < g + reachable - 2) reachable = std::max(*stop, g) - g + 2;
  if (threads < 1) threads = AvailableCores();
  if (threads == 1 || reachable < 2) {
    InTurnProofs inTurn(prove);
    return walk(prove, std::move(head), std::move(parent), g, n, stop, inTurn);
  }
  AheadProofs ahead(prove, g, reachable, threads);
  return walk(prove, std::move(head), std::move(parent), g, n, stop, ahead);
}

}  // namespace morvak::delivery
