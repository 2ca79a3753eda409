// Rebuilding and proving a scope's chain of state from the store: the
// generation slots are walked from the start of the chain, or from a
// retained checkpoint proven to still hold, and every generation is proven
// (parent link, children present, snapshot of the scope and generation,
// attestations when trust is given) while the chain digest is folded. A
// chain that cannot be proven freezes the scope: the failure names the
// generation and one anomaly. Nothing here writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "delivery/ledger/state_chain.h"
#include "delivery/ledger/store.h"
#include "delivery/records/verifier.h"
#include "platform/context.h"
#include "platform/error.h"

namespace morvak::delivery {

// What froze a scope.
enum class Anomaly {
  kNone,
  kCorrupt,             // stored bytes damaged, or an identity cannot be taken
  kUnavailable,         // any other read failure (a fork included), or the walk cap
  kMissingChild,        // a record the chain needs is not stored
  kMissingParent,       // a transition does not name the chain head
  kGenerationGap,       // a generation is empty while the next is filled
  kIncompatibleRecord,  // a record of another scope or generation
  kUnverifiable,        // attestations missing or not proving a record
  kRollback,            // the store no longer holds what a checkpoint names
};

// "corrupt", "unavailable", "missing-child", ...; "" for kNone.
std::string_view AnomalyName(Anomaly anomaly);

// Frozen scopes carry this domain and their anomaly's name as the kind.
inline constexpr char kFrozenDomain[] = "frozen-scope";

// A scope whose chain could not be proven, at Generation, with the cause.
struct FrozenScope {
  std::string Scope;
  std::int64_t Generation = 0;
  delivery::Anomaly Anomaly = delivery::Anomaly::kNone;
  std::optional<Error> Err;

  // `scope "s" frozen at generation g: anomaly`, then ": " and the cause's
  // text; the cause stays in the chain, so its storage kind is found.
  Error AsError() const;
};

// The anomaly of the first frozen scope in the chain of causes, or kNone.
Anomaly FrozenAnomaly(const Error& e);

// The generation of the first frozen scope in the chain of causes, if any.
std::optional<std::int64_t> FrozenGeneration(const Error& e);

// A proven chain head.
struct Reconstruction {
  std::string Scope;
  std::int64_t Generation = 0;  // the last proven generation, or the checkpoint's
  std::string Transition;       // identity of the head transition
  StateSnapshot Snapshot;       // the head snapshot
  std::string Chain;            // the chain digest through the head
  std::int64_t From = 0;        // the checkpoint's generation, else 0
  std::int64_t Walked = 0;      // transition slots read successfully
};

// The longest walk, and what a cap outside 1..kMaxWalk means.
inline constexpr std::int64_t kMaxWalk = 1048576;

// Walks scope's chain from generation 0, or from the generation after
// `from` once that checkpoint is proven still stored and still naming its
// generation's transition. With trust every transition and snapshot (and
// the checkpoint) must carry verifying attestations of the roles their
// kind requires; without it nothing is verified. The walk ends at the
// first proven generation not below stop, or at the end of the chain;
// it reads at most cap slots (the empty one that ends it included). A
// scope that is not an identifier is a plain failure; every other failure
// is a FrozenScope's error.
//
// An empty slot followed by a filled one is read again before it is called
// a gap: filled now, the chain grew while it was walked, and the walk goes
// on.
//
// threads: how many threads read and prove generations ahead of the walk,
// which judges them in chain order, so the answer and every refusal are
// the same whatever their number and whichever finishes first; fewer than
// 1 is one a core the process may run on (AvailableCores), 1 proves each
// generation when the walk reaches it, on the calling thread alone. A
// proof ahead that did not pass whole is no answer: the walk proves that
// generation again on its own thread; and a walk that runs out of memory
// beside the work ahead is made again on one thread once the threads are
// gone, their stacks given back. Ahead of the walk at most a few
// generations for each thread that started and a fixed number of bytes are
// held, and no generation past the cap or the stop generation is proven;
// the walk's end stops what is still running, inside its reads.
Result<Reconstruction> Reconstruct(const Store& store, const Context& ctx, std::string_view scope,
                                   const Checkpoint* from, const Verifier* trust, std::optional<std::int64_t> stop,
                                   std::int64_t cap, int threads = 0);

// Why a prior is no state although the walk to it passed, or before it is
// walked: the prior's own records disagree with each other or the chain.
// The kinds of that domain.
inline constexpr char kPriorDomain[] = "prior";
inline constexpr char kPriorUnheld[] = "unheld";              // its transition is not stored
inline constexpr char kPriorMisplaced[] = "misplaced";        // of another scope or generation than the snapshot
inline constexpr char kPriorOtherSnapshot[] = "other-snapshot";  // its transition names another snapshot
inline constexpr char kPriorUnslotted[] = "unslotted";        // its transition is not its generation's slot's

// The prior a plan is made on, proven to be the scope's state at its
// generation as the walk proves it: transitionId (stored, of the
// snapshot's scope and generation, naming snapshotId, held by its
// generation's slot) and the snapshot stored as snapshotId, the chain
// walked from generation 0 with trust on threads (as Reconstruct takes
// them) up to that generation, whose head must be that transition. A walk
// that froze fails with its frozen scope; a prior that is not the chain's
// with a kPriorDomain error; a read with its failure. Nothing is written.
Result<Reconstruction> ProvePrior(const Store& store, const Context& ctx, const Verifier& trust,
                                  std::string_view transitionId, std::string_view snapshotId,
                                  const StateSnapshot& snapshot, int threads = 0);

// How a walk with trust proves each transition, snapshot and checkpoint:
// the record, of the identity its bytes were read under, carries one
// attestation of every role its kind requires, of trust's active epoch or
// else of a retained one, and each verifies. Nothing is written.
Status VerifyStateRecord(const Store& store, const Context& ctx, const Record& record, std::string_view identity,
                         const Verifier& trust);

// The checkpoint stored in scope's checkpoint slot for generation, proven
// to be a checkpoint of that slot (else "corrupt"); a divergent slot is
// "conflict".
Result<Checkpoint> ReadCheckpoint(const Store& store, const Context& ctx, std::string_view scope,
                                  std::int64_t generation);

}  // namespace morvak::delivery
