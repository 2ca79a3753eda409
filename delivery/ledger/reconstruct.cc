#include "delivery/ledger/reconstruct.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "delivery/backend/backend.h"
#include "delivery/ledger/reconstruct_internal.h"
#include "delivery/ledger/slots.h"
#include "delivery/ledger/store_internal.h"
#include "delivery/records/digest.h"
#include "delivery/records/key.h"
#include "delivery/records/validate.h"
#include "platform/format.h"
#include "platform/read_budget.h"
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

std::function<void(std::size_t)> aheadBudgetFilled;

Error freeze(std::string_view scope, std::int64_t generation, Anomaly anomaly, std::optional<Error> cause) {
  return FrozenScope{std::string(scope), generation, anomaly, std::move(cause)}.AsError();
}

// The bytes that the work ahead of the walk holds, made or being made:
// each read asks before it takes its bytes, and is refused once they would
// pass the limit, unless it is for the generation the walk takes next. A
// proof keeps what its reads took until the walk takes it, so nothing
// ahead holds more than the limit however many threads make it.
//
// Large records are read ahead by few workers: as many as proofs the size
// of the largest so far fit in `reach` (a proof's memory at its height is
// a few times what it read, and each worker's allocator keeps what its
// proofs freed for its next one), the first workers first; past the walk's
// next proof none at all once a proof takes more than reach. And a proof
// ahead starts only once it and those under way, each as large as the
// largest, fit beside what is held, rather than being read and then
// refused.
class AheadBudget {
 public:
  AheadBudget(std::size_t limit, std::size_t reach) : limit_(limit), reach_(reach) {}
  void walking(std::int64_t g) { next_.store(g, std::memory_order_relaxed); }

  // Worker w's read of bytes more for generation g, whose proof has read
  // proofBytes with them.
  bool take(std::int64_t g, int w, std::size_t proofBytes, std::size_t bytes) {
    grown(proofBytes);
    const bool walks = g == next_.load(std::memory_order_relaxed);
    if (!walks && w >= workers()) return false;
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (!walks && held + bytes > limit_) return false;
    } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
  }
  void give(std::size_t bytes) {
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    if (waiting_.exchange(false, std::memory_order_relaxed) && given_) given_();
  }
  // Called once bytes are given back while a proof waits for them to start,
  // on the thread that gives them.
  void onGiven(std::function<void()> given) { given_ = std::move(given); }

  // Whether worker w may start a proof ahead while `running` are under
  // way; next: the proof is the one the walk takes next.
  bool mayStart(int w, int running, bool next) const {
    if (w >= std::max(1, workers())) return false;
    if (w >= workers() && !next) return false;
    const std::size_t each = largest_.load(std::memory_order_relaxed);
    const std::size_t held = held_.load(std::memory_order_relaxed);
    if (next || held + each * static_cast<std::size_t>(running + 1) <= limit_) return true;
    waiting_.store(true, std::memory_order_relaxed);
    if (aheadBudgetFilled) aheadBudgetFilled(held);
    return false;
  }

 private:
  int workers() const {
    const std::size_t each = largest_.load(std::memory_order_relaxed);
    if (each == 0 || reach_ / each >= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
      return std::numeric_limits<int>::max();
    }
    // None past the walk's next proof once one proof takes more than reach.
    return static_cast<int>(reach_ / each);
  }
  void grown(std::size_t bytes) {
    std::size_t seen = largest_.load(std::memory_order_relaxed);
    while (bytes > seen && !largest_.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
    }
  }

  const std::size_t limit_;
  const std::size_t reach_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> largest_{0};  // what one proof read, at most
  std::atomic<std::int64_t> next_{-1};
  mutable std::atomic<bool> waiting_{false};  // a proof ahead waits for bytes
  std::function<void()> given_;
};

// What one proof's reads took of the budget, given back when it goes.
class Charge {
 public:
  Charge() = default;
  Charge(AheadBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
  Charge(Charge&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
  Charge& operator=(Charge&& o) noexcept {
    if (this != &o) {
      release();
      budget_ = std::exchange(o.budget_, nullptr);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  ~Charge() { release(); }

 private:
  void release() {
    if (budget_ != nullptr) budget_->give(bytes_);
    budget_ = nullptr;
  }
  AheadBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

// Generation g proven as far as it can be without the generations before
// it: its slot's read and, when that found a transition, every step after
// the parent link, in the walk's order, up to the first refusal.
struct GenerationProof {
  Result<SlotTransition> slot;
  Status proven;  // a frozen scope at g, unless every step passed
  StateSnapshot snapshot;
  // Made ahead of the walk with a read its budget refused: no answer.
  bool deferred = false;
  Charge charge;
};

// Where the walk takes each generation's proof from, in chain order.
class ProofSource {
 public:
  // The proof of g, the next generation of the walk, whose head is parent.
  virtual GenerationProof take(std::int64_t g, const std::string& parent) = 0;
  // Slot g's read, to prove that the chain ended before it.
  virtual Result<SlotTransition> probe(std::int64_t g) = 0;
  // The proof of g made again, its slot found empty while g + 1 was filled.
  virtual GenerationProof again(std::int64_t g, const std::string& parent) = 0;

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
    return VerifyStateRecord(store, ctx, record, identity, *trust);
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
  GenerationProof again(std::int64_t g, const std::string& parent) override { return take(g, parent); }

 private:
  const Prover& prove_;
};

// Generations proven ahead of the walk on threads, a few per thread, and
// taken in chain order, so the first refusal in chain order is the walk's
// whichever proof finished first. What the walk has not taken when it ends
// is dropped, and the proofs still running are stopped inside their reads.
//
// Work ahead only ever saves the walk time: a proof made ahead is taken as
// it stands only when every step of it passed, or its slot was empty.
// Anything else it found (a refusal, a failed read, an exception) may be
// the want of a resource (memory, a descriptor, a thread) that the threads
// took between them: the work ahead is stopped, giving back all it holds,
// and that generation and every later one are proven in turn, on the walk's
// thread, as one thread proves them. A proof whose read the byte budget
// refused is proven in turn alone, the work ahead going on; and a proof in
// turn that did not pass is made once more after the work ahead is
// stopped, as is the second read of an empty slot.
//
// The window is measured in bytes as well as in proofs: a proof ahead
// starts only once the proofs under way and it, each taking what the
// largest so far took, fit in the budget beside what is held, so large
// records are read no further ahead than the budget holds instead of
// being read and then refused. No memory is handed back to the system
// between proofs: the pages one proof freed are those the next one reads
// into.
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
  // needs, and few enough that their number stays a few a thread.
  static constexpr std::size_t kWindowPerThread = 4;
  // What one read may hold at once (two versions of the largest value),
  // the bound of the one-thread walk's own reads: the work ahead holds no
  // more, on any number of threads.
  static constexpr std::size_t kBudgetBytes = 2 * backend::kMaxValueBytes;
  // What the proofs under way may read between them, their memory being a
  // few times that: the largest value's bound.
  static constexpr std::size_t kReachBytes = backend::kMaxValueBytes;
  // Generations first .. first+count-1, on threads; the window a few
  // proofs for each thread that started, and no more bytes than the budget.
  AheadProofs(const Prover& prove, std::int64_t first, std::int64_t count, int threads)
      : prove_(prove),
        first_(first),
        count_(count),
        budget_(kBudgetBytes, kReachBytes),
        work_(std::make_unique<OrderedWork<GenerationProof>>(
            threads, count, OrderedWork<GenerationProof>::PerThread{kWindowPerThread},
            [this](std::int64_t i, std::stop_token stop) { return proveAhead(first_ + i, stop); },
            [this](int w, int running, bool next) { return budget_.mayStart(w, running, next); })) {
    budget_.onGiven([this] {
      if (work_ != nullptr) work_->Wake();
    });
  }

  AheadProofs(const AheadProofs&) = delete;
  AheadProofs& operator=(const AheadProofs&) = delete;
  // The work ahead goes first, so what it drops finds no work to wake.
  ~AheadProofs() { work_.reset(); }

  GenerationProof take(std::int64_t g, const std::string& parent) override {
    std::optional<GenerationProof> ahead = fromAhead(g);
    if (ahead && !ahead->deferred && passed(*ahead)) return *std::move(ahead);
    if (ahead && !ahead->deferred) work_.reset();
    ahead.reset();
    return inTurn(g, parent);
  }

  GenerationProof again(std::int64_t g, const std::string& parent) override { return inTurn(g, parent); }

  Result<SlotTransition> probe(std::int64_t g) override {
    std::optional<GenerationProof> ahead = fromAhead(g);
    if (!ahead) return ReadIdentifiedTransitionSlot(prove_.store, prove_.ctx, prove_.scope, g);
    const bool usable = !ahead->deferred && (ahead->slot || backend::IsAbsent(ahead->slot.error()));
    if (!usable && !ahead->deferred) work_.reset();
    Result<SlotTransition> slot = usable ? ahead->slot : Result<SlotTransition>(Fail(Errorf("not read")));
    // Kept for the walk's take of g, which judges it as any other.
    stash_.emplace(g, *std::move(ahead));
    if (usable) return slot;
    slot = ReadIdentifiedTransitionSlot(prove_.store, prove_.ctx, prove_.scope, g);
    if (work_ == nullptr || slot || backend::IsAbsent(slot.error())) return slot;
    work_.reset();
    return ReadIdentifiedTransitionSlot(prove_.store, prove_.ctx, prove_.scope, g);
  }

 private:
  // Every step passed, or the slot was empty.
  static bool passed(const GenerationProof& p) {
    return p.slot ? static_cast<bool>(p.proven) : backend::IsAbsent(p.slot.error());
  }

  // Proven on the walk's thread beside the work ahead, which may still
  // hold what it read: a proof that did not pass is the answer only once
  // that is given back too, and g read again.
  GenerationProof inTurn(std::int64_t g, const std::string& parent) {
    GenerationProof proof = prove_.proveGeneration(g, &parent, std::stop_token());
    if (work_ == nullptr || passed(proof)) return proof;
    work_.reset();
    return prove_.proveGeneration(g, &parent, std::stop_token());
  }

  // Each read of one proof ahead asks the walk's budget.
  class ItemBudget final : public ReadBudget {
   public:
    ItemBudget(AheadBudget& all, std::int64_t g) : all_(all), g_(g) {}
    bool Admit(std::size_t bytes) override {
      if (!all_.take(g_, OrderedWork<GenerationProof>::Worker(), taken_ + bytes, bytes)) {
        refused_ = true;
        return false;
      }
      taken_ += bytes;
      return true;
    }
    bool refused() const { return refused_; }
    std::size_t taken() const { return taken_; }

   private:
    AheadBudget& all_;
    const std::int64_t g_;
    std::size_t taken_ = 0;
    bool refused_ = false;
  };

  GenerationProof proveAhead(std::int64_t g, const std::stop_token& stop) {
    // The proof's own context, cancelled when it is stopped, so a read in
    // progress ends between the key's versions or pages instead of at the
    // end of the key.
    const Context ctx = prove_.ctx.Child();
    const std::stop_callback cancel(stop, [&ctx] { ctx.Cancel(); });
    const Prover ahead{prove_.store, ctx, prove_.scope, prove_.trust};
    ItemBudget budget(budget_, g);
    GenerationProof proof;
    {
      const ScopedReadBudget scoped(budget);
      proof = ahead.proveGeneration(g, nullptr, stop);
    }
    proof.deferred = budget.refused();
    proof.charge = Charge(budget_, budget.taken());
    return proof;
  }

  // The proof of g made ahead, if it was: taken once, in chain order.
  std::optional<GenerationProof> fromAhead(std::int64_t g) {
    if (stash_ && stash_->first == g) {
      std::optional<GenerationProof> kept(std::move(stash_->second));
      stash_.reset();
      return kept;
    }
    if (work_ == nullptr || g - first_ != taken_ || taken_ >= count_) return std::nullopt;
    ++taken_;
    budget_.walking(g);
    try {
      GenerationProof proof = work_->Take(g - first_);
      // In the walk's hands, as one thread holds it: no longer ahead.
      proof.charge = Charge();
      return proof;
    } catch (const std::exception&) {
      // Made ahead and thrown there: the want of memory or of a thread.
      work_.reset();
      return std::nullopt;
    }
  }

  const Prover& prove_;
  const std::int64_t first_;
  const std::int64_t count_;
  std::int64_t taken_ = 0;  // proofs taken from the work ahead
  AheadBudget budget_;      // before what it is charged for
  std::optional<std::pair<std::int64_t, GenerationProof>> stash_;
  std::unique_ptr<OrderedWork<GenerationProof>> work_;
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
    if (!proof.slot && backend::IsAbsent(proof.slot.error()) && g < kLastGeneration) {
      // Slot g was found empty: the chain ends there only if g + 1 is empty
      // too. A filled g + 1 may have been committed, after g, since g was
      // read, while the chain grew: g is read again before it is judged.
      Result<SlotTransition> next = proofs.probe(g + 1);
      if (next) {
        proof = proofs.again(g, parent);
        if (!proof.slot && backend::IsAbsent(proof.slot.error())) {
          return Fail(freeze(scope, g, Anomaly::kGenerationGap,
                             Errorf("generation %d is absent while %d exists", g, g + 1)));
        }
      } else if (!backend::IsAbsent(next.error())) {
        return Fail(prove.freezeBackend(g + 1, std::move(next).error()));
      }
    }
    if (!proof.slot) {
      if (!backend::IsAbsent(proof.slot.error())) return Fail(prove.freezeBackend(g, std::move(proof.slot).error()));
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

void SetAheadBudgetFilled(std::function<void(std::size_t held)> filled) { aheadBudgetFilled = std::move(filled); }

Error FrozenScope::AsError() const {
  std::string text = Sprintf("scope %q frozen at generation %d: %s", Scope, Generation, AnomalyName(Anomaly));
  if (Err) {
    text += ": ";
    text += Err->message();
  }
  Error e = Error(std::move(text)).WithKind(kFrozenDomain, std::string(AnomalyName(Anomaly))).WithAt(Generation);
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

Status VerifyStateRecord(const Store& store, const Context& ctx, const Record& record, std::string_view identity,
                         const Verifier& trust) {
  const std::string_view kind = record.recordKind();
  MORVAK_ASSIGN_OR_RETURN(const std::vector<Attestation> attestations,
                          fetchAttestations(store, ctx, kind, identity, RequiredSignerRoles(kind), trust));
  // The identity was proven against the record's bytes as it was read.
  MORVAK_TRY(trust.VerifyIdentifiedRecord(RecordRef{std::string(kind), std::string(identity)}, attestations));
  return {};
}

std::optional<std::int64_t> FrozenGeneration(const Error& e) {
  const Error* frozen = e.Find(kFrozenDomain);
  if (frozen == nullptr) return std::nullopt;
  return frozen->at();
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

  // The generations the walk may prove: n from g, none past the last
  // generation nor past the stop generation. The slot read past the last
  // of them, if the walk needs it, is the walk's own.
  std::int64_t provable = std::min(n - 1, kLastGeneration - g) + 1;
  if (stop) provable = std::min(provable, std::max(*stop, g) - g + 1);
  if (threads < 1) threads = AvailableCores();
  if (threads == 1 || provable < 2) {
    InTurnProofs inTurn(prove);
    return walk(prove, std::move(head), std::move(parent), g, n, stop, inTurn);
  }
  try {
    AheadProofs ahead(prove, g, provable, threads);
    return walk(prove, std::move(head), std::move(parent), g, n, stop, ahead);
  } catch (const std::bad_alloc&) {
    // Out of memory on the walk's own thread, beside what the threads held:
    // walked again as one thread walks, now that all of it is given back.
  }
  return Reconstruct(store, ctx, scope, from, trust, stop, cap, 1);
}

Result<Reconstruction> ProvePrior(const Store& store, const Context& ctx, const Verifier& trust,
                                  std::string_view transitionId, std::string_view snapshotId,
                                  const StateSnapshot& snapshot, int threads) {
  const auto prior = [](std::string_view kind, Error e) {
    return Fail(std::move(e).WithKind(kPriorDomain, std::string(kind)));
  };
  Result<std::unique_ptr<Record>> got = store.GetRecord(ctx, StateTransition::kKind, transitionId);
  if (!got) {
    if (backend::IsAbsent(got.error())) {
      return prior(kPriorUnheld, Errorf("this store holds no state transition %s, which the input's prior names",
                                        transitionId));
    }
    return Fail(Errorf("reading prior transition %s: %w", transitionId, got.error()));
  }
  // GetRecord has proven the kind.
  const StateTransitionSpec& t = static_cast<const StateTransition&>(**got).spec;
  const StateSnapshotSpec& s = snapshot.spec;
  if (t.scope != s.scope || t.generation != s.generation) {
    return prior(kPriorMisplaced,
                 Errorf("transition %s is generation %d of scope %q, not generation %d of scope %q as snapshot %s",
                        transitionId, t.generation, t.scope, s.generation, s.scope, snapshotId));
  }
  if (t.snapshot != snapshotId) {
    return prior(kPriorOtherSnapshot, Errorf("snapshot %s is not the snapshot of transition %s (it names %s)",
                                             snapshotId, transitionId, t.snapshot));
  }
  // A candidate that lost its slot, or was never committed, is no state.
  const auto unslotted = [&](std::string_view holder) {
    return prior(kPriorUnslotted, Errorf("transition %s does not hold generation %d of scope %q (its slot holds %s)",
                                         transitionId, t.generation, t.scope, holder));
  };
  Result<SlotTransition> slot = ReadIdentifiedTransitionSlot(store, ctx, t.scope, t.generation);
  if (!slot) {
    if (!backend::IsAbsent(slot.error())) {
      return Fail(Errorf("reading the slot of generation %d of scope %q: %w", t.generation, t.scope, slot.error()));
    }
    return unslotted("nothing");
  }
  if (slot->identity != transitionId) return unslotted(slot->identity);
  // The chain up to the prior, proven as `state verify` proves it.
  MORVAK_ASSIGN_OR_RETURN(Reconstruction head,
                          Reconstruct(store, ctx, t.scope, nullptr, &trust, t.generation, 0, threads));
  // The slot read again by the walk: what it proved there is the answer.
  if (head.Generation != t.generation) return unslotted("nothing");
  if (head.Transition != transitionId) return unslotted(head.Transition);
  return head;
}

}  // namespace morvak::delivery
