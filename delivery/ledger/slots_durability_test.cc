// Commits that are killed, lose power or race one another: a filled slot
// always implies that everything it names is stored, the same commit run
// again completes the chain, and the chain left behind reconstructs or
// freezes with a named anomaly. MORVAK_SOAK=1 runs many more rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "delivery/backend/local.h"
#include "delivery/ledger/reconstruct.h"
#include "delivery/ledger/slots.h"
#include "delivery/records/trust.h"
#include "platform/format.h"
#include "platform/store_filesystem.h"
#include "testsupport/chain_fixture.h"
#include "testsupport/forked.h"
#include "testsupport/killing_store_filesystem.h"
#include "testsupport/memory_store_filesystem.h"
#include "testsupport/messages.h"
#include "testsupport/soak.h"
#include "testsupport/storage_kind.h"
#include "testsupport/temp_dir.h"
#include "testsupport/trust_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using fixture::ChainGeneration;
using testsupport::MemoryStoreFileSystem;
using testsupport::messageOf;
using testsupport::soak;
using testsupport::storageKind;

const std::string kScope = fixture::kChainScope;

const fixture::SeedTrust& trust() {
  static const fixture::SeedTrust t({"controller"});
  return t;
}
const Verifier& verifier() {
  static const Verifier v = NewVerifier(trust().bundle).value();
  return v;
}
// Three generations over the crash double; two through a real directory,
// whose flushes make each round costly.
const std::vector<ChainGeneration>& chainOf(int n) {
  static const std::vector<ChainGeneration> gens = fixture::chainOf(kScope, 3, fixture::activeSigning(trust()));
  static const std::vector<ChainGeneration> shorter(gens.begin(), gens.begin() + 2);
  return n == 3 ? gens : shorter;
}

std::uint64_t seedFromClock() {
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Commits the chain in order, stopping at the first failure.
void commitChain(const Store& store, const std::vector<ChainGeneration>& chain) {
  for (const ChainGeneration& g : chain) {
    auto outcome = fixture::commitGeneration(store, g);
    if (!outcome || !outcome->Converged) return;
  }
}

// What a store left by an interrupted run must hold: each slot empty or
// naming its transition, whose snapshot, children and attestations all read
// back; the filled slots a prefix of the chain, which reconstructs to its
// last filled generation. Then the same run again completes the chain.
void CheckAndComplete(const Store& store, const std::vector<ChainGeneration>& chain, const std::string& name) {
  std::int64_t filled = 0;
  for (const ChainGeneration& g : chain) {
    const std::int64_t gen = g.transition.spec.generation;
    auto slot = ReadTransitionSlot(store, Context(), kScope, gen);
    if (!slot) {
      EXPECT_EQ(storageKind(slot.error()), "absent") << name << ": generation " << gen << ": " << slot.error().message();
      continue;
    }
    EXPECT_EQ(filled, gen) << name << ": generation " << gen << " filled after an empty one";
    filled = gen + 1;
    EXPECT_EQ(RecordIdentityOf(*slot).value(), g.transitionId) << name;
    auto snapshot = store.GetRecord(Context(), "StateSnapshot", g.snapshotId);
    EXPECT_TRUE(snapshot) << name << ": generation " << gen << ": " << messageOf(snapshot);
    for (const DeliveryRun& child : g.children) {
      auto got = store.GetRecord(Context(), "DeliveryRun", RecordIdentityOf(child).value());
      EXPECT_TRUE(got) << name << ": generation " << gen << ": " << messageOf(got);
    }
    for (const Attestation& a : g.attestations) {
      auto got = store.GetAttestation(Context(), "StateTransition", g.transitionId, a.spec.role, a.spec.epoch);
      EXPECT_TRUE(got) << name << ": generation " << gen << ": " << messageOf(got);
    }
  }
  auto before = Reconstruct(store, Context(), kScope, nullptr, &verifier(), std::nullopt, 0);
  if (filled == 0) {
    ASSERT_FALSE(before) << name;
    EXPECT_EQ(FrozenAnomaly(before.error()), Anomaly::kMissingChild) << name << ": " << before.error().message();
  } else {
    ASSERT_TRUE(before) << name << ": " << messageOf(before);
    EXPECT_EQ(before->Generation, filled - 1) << name;
  }

  for (const ChainGeneration& g : chain) {
    auto outcome = fixture::commitGeneration(store, g);
    ASSERT_TRUE(outcome) << name << ": rerun of generation " << g.transition.spec.generation << ": "
                         << messageOf(outcome);
    EXPECT_TRUE(outcome->Converged) << name;
    EXPECT_FALSE(outcome->Conflict) << name;
  }
  auto after = Reconstruct(store, Context(), kScope, nullptr, &verifier(), std::nullopt, 0);
  ASSERT_TRUE(after) << name << ": " << messageOf(after);
  EXPECT_EQ(after->Generation, static_cast<std::int64_t>(chain.size()) - 1) << name;
  EXPECT_EQ(after->Walked, static_cast<std::int64_t>(chain.size())) << name;
}

// --- power loss over the crash double ----------------------------------

void PowerLossRound(std::size_t boundary, const std::string& name) {
  MemoryStoreFileSystem fs;
  fs.PutDir("/store");
  {
    auto local = backend::OpenLocal(fs, "/store");
    ASSERT_TRUE(local) << name;
    fs.ClearCalls();
    fs.PowerOffAt(boundary);
    commitChain(Store(**local), chainOf(3));
  }
  fs.Crash();
  auto reopened = backend::OpenLocal(fs, "/store");
  ASSERT_TRUE(reopened) << name << ": " << messageOf(reopened);
  CheckAndComplete(Store(**reopened), chainOf(3), name);
}

std::size_t memoryCalls() {
  MemoryStoreFileSystem fs;
  fs.PutDir("/store");
  auto local = backend::OpenLocal(fs, "/store");
  if (!local) return 0;
  fs.ClearCalls();
  commitChain(Store(**local), chainOf(3));
  return fs.CallCount();
}

TEST(CommitPowerLoss, AtEveryCallBoundary) {
  const std::size_t calls = memoryCalls();
  ASSERT_GT(calls, 0u);
  // Every boundary in a soak; else every eighth, from a start that varies
  // from run to run, so the sanitizer build stays quick too.
  const std::size_t stride = soak() ? 1 : 8;
  for (std::size_t n = 1 + seedFromClock() % stride; n <= calls + 1; n += stride) {
    PowerLossRound(n, Sprintf("power lost before call %d of %d", n, calls));
    if (HasFatalFailure()) return;
  }
}

// --- kills where version directories are made in place ----------------

// The version directories below path that hold nothing, over the double.
int emptyVersionDirectories(const MemoryStoreFileSystem& fs, const std::string& path) {
  const auto node = fs.Lookup(path);
  if (!node || node->type != EntryType::kDirectory) return 0;
  if (path.ends_with("/.morvak-versions")) return node->entries.empty() ? 1 : 0;
  int n = 0;
  for (const auto& entry : node->entries) n += emptyVersionDirectories(fs, path + "/" + entry.first);
  return n;
}

// Where the file system cannot rename without replacing, a key's first
// version directory is made in place and its version linked in after: a
// kill between the two leaves it empty, and it reads "ambiguous" until a
// version is there. Killed at every call of the commits (over the double a
// kill keeps all that was done, unlike a power loss, and no call after it
// happens), the same commits run again link their versions in and
// complete the chain.
TEST(CommitKill, AtEveryCallWhereVersionDirectoriesAreMadeInPlace) {
  const auto run = [](MemoryStoreFileSystem& fs, std::size_t killAt) {
    fs.PutDir("/store");
    auto local = backend::OpenLocal(fs, "/store");
    if (!local) return;
    fs.FailEvery(MemoryStoreFileSystem::Op::kRename, EINVAL);
    fs.ClearCalls();
    if (killAt != 0) fs.PowerOffAt(killAt);
    commitChain(Store(**local), chainOf(3));
  };
  MemoryStoreFileSystem counter;
  run(counter, 0);
  const std::size_t calls = counter.CallCount();
  ASSERT_GT(calls, 0u);
  ASSERT_EQ(emptyVersionDirectories(counter, "/store"), 0);
  int wedged = 0;
  for (std::size_t n = 1; n <= calls + 1; ++n) {
    const std::string name = Sprintf("killed at call %d of %d", n, calls);
    MemoryStoreFileSystem fs;
    run(fs, n);
    fs.Revive();
    const int empty = emptyVersionDirectories(fs, "/store");
    if (empty > 0) ++wedged;
    auto local = backend::OpenLocal(fs, "/store");
    ASSERT_TRUE(local) << name << ": " << messageOf(local);
    const Store store(**local);
    for (const ChainGeneration& g : chainOf(3)) {
      auto outcome = fixture::commitGeneration(store, g);
      ASSERT_TRUE(outcome) << name << " (" << empty << " empty version directories): rerun of generation "
                           << g.transition.spec.generation << ": " << messageOf(outcome);
      EXPECT_TRUE(outcome->Converged) << name;
      EXPECT_FALSE(outcome->Conflict) << name;
    }
    EXPECT_EQ(emptyVersionDirectories(fs, "/store"), 0) << name;
    auto after = Reconstruct(store, Context(), kScope, nullptr, &verifier(), std::nullopt, 0);
    ASSERT_TRUE(after) << name << ": " << messageOf(after);
    EXPECT_EQ(after->Generation, 2) << name;
    if (HasFatalFailure()) return;
  }
  // The kills between making a version directory and linking into it.
  EXPECT_GT(wedged, 0);
}

// --- kill -9 of a committing child ---------------------------------------

// Commits the chain in a child through a real directory; killAt > 0 kills
// it at that file-system call, killAfterMicros > 0 after that long.
testsupport::ChildEnd CommitInChild(const std::string& root, std::size_t killAt, long killAfterMicros) {
  return testsupport::RunForked(
      [&]() -> std::string {
        PosixStoreFileSystem posix;
        testsupport::KillingStoreFileSystem fs(posix, killAt);
        auto local = backend::OpenLocal(fs, root);
        if (!local) ::_exit(3);
        commitChain(Store(**local), chainOf(2));
        return "done";
      },
      killAfterMicros);
}

void CheckAfterKill(const std::string& root, const std::string& name) {
  PosixStoreFileSystem posix;
  auto local = backend::OpenLocal(posix, root);
  ASSERT_TRUE(local) << name << ": " << messageOf(local);
  CheckAndComplete(Store(**local), chainOf(2), name);
}

TEST(CommitKillNine, AtEveryFileSystemCall) {
  std::size_t calls = 0;
  {
    testsupport::TempDir dir;
    PosixStoreFileSystem posix;
    testsupport::KillingStoreFileSystem counter(posix, 0);
    auto local = backend::OpenLocal(counter, dir.at("store"));
    ASSERT_TRUE(local);
    commitChain(Store(**local), chainOf(2));
    calls = counter.Count();
  }
  ASSERT_GT(calls, 0u);
  // Every call in a soak. Each round costs the real directory's flushes and
  // a rerun, so the default run kills at some 12 calls spread over the whole
  // chain, from a start that varies from run to run.
  const std::size_t stride = soak() ? 1 : std::max<std::size_t>(1, calls / 12);
  const std::size_t start = 1 + seedFromClock() % stride;
  for (std::size_t n = start; n <= calls; n += stride) {
    const std::string name = Sprintf("killed at call %d of %d", n, calls);
    testsupport::TempDir dir;
    const testsupport::ChildEnd end = CommitInChild(dir.at("store"), n, 0);
    ASSERT_TRUE(end.killed) << name << ", exit " << end.exitCode;
    CheckAfterKill(dir.at("store"), name);
    if (HasFatalFailure()) return;
  }
}

TEST(CommitKillNine, AtRandomMoments) {
  const std::uint64_t seed = seedFromClock();
  std::mt19937_64 rng(seed);
  const int rounds = soak() ? 300 : 4;
  for (int round = 0; round < rounds; ++round) {
    const long after = 100 + static_cast<long>(rng() % 20000);
    const std::string name = Sprintf("seed %d round %d killed after %d us", seed, round, after);
    testsupport::TempDir dir;
    const testsupport::ChildEnd end = CommitInChild(dir.at("store"), 0, after);
    EXPECT_TRUE(end.killed || end.exitCode == 0) << name << ", exit " << end.exitCode;
    CheckAfterKill(dir.at("store"), name);
    if (HasFatalFailure()) return;
  }
}

// --- processes committing one generation at once -------------------------

TEST(CommitConcurrency, DifferentTransitionsForOneGeneration) {
  const int rounds = soak() ? 40 : 2;
  const int children = 6;
  const ChainGeneration& genesis = chainOf(2)[0];
  std::vector<ChainGeneration> rivals;
  for (int c = 0; c < children; ++c) {
    ChainGeneration g = chainOf(2)[1];
    g.children[0].spec.source = std::string(39, 'c') + static_cast<char>('0' + c);
    fixture::reseal(g, fixture::activeSigning(trust()));
    rivals.push_back(std::move(g));
  }
  for (int round = 0; round < rounds; ++round) {
    testsupport::TempDir dir;
    const std::string root = dir.at("store");
    {
      PosixStoreFileSystem posix;
      auto local = backend::OpenLocal(posix, root);
      ASSERT_TRUE(local);
      ASSERT_TRUE(fixture::commitGeneration(Store(**local), genesis));
    }
    const std::vector<testsupport::ChildEnd> ends = testsupport::RunTogether(children, [&](int c) -> std::string {
      PosixStoreFileSystem posix;
      auto local = backend::OpenLocal(posix, root);
      if (!local) return "open failed: " + local.error().message();
      auto outcome = fixture::commitGeneration(Store(**local), rivals[c]);
      if (!outcome) return "error " + outcome.error().message();
      if (outcome->Conflict) {
        const bool whole = !outcome->Appended && !outcome->Converged &&
                           outcome->Occupant == kDivergentOccupant && storageKind(*outcome->Conflict) == "conflict";
        return std::string(whole ? "conflict" : "bad conflict outcome");
      }
      if (outcome->Converged && outcome->Occupant == rivals[c].transitionId) return std::string("converged");
      return "neither converged nor refused: " + outcome->Occupant;
    });
    for (int c = 0; c < children; ++c) {
      const std::string name = Sprintf("round %d child %d", round, c);
      EXPECT_EQ(ends[c].exitCode, 0) << name;
      EXPECT_TRUE(ends[c].out == "converged" || ends[c].out == "conflict") << name << ": " << ends[c].out;
    }
    PosixStoreFileSystem posix;
    auto local = backend::OpenLocal(posix, root);
    ASSERT_TRUE(local);
    const Store store(**local);
    for (int read = 0; read < 2; ++read) {
      auto slot = ReadTransitionSlot(store, Context(), kScope, 1);
      ASSERT_FALSE(slot) << "round " << round;
      EXPECT_EQ(storageKind(slot.error()), "conflict") << "round " << round << ": " << slot.error().message();
    }
    auto head = Reconstruct(store, Context(), kScope, nullptr, &verifier(), std::nullopt, 0);
    ASSERT_FALSE(head) << "round " << round;
    EXPECT_EQ(FrozenAnomaly(head.error()), Anomaly::kUnavailable) << "round " << round;
    EXPECT_EQ(storageKind(head.error()), "conflict") << "round " << round;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
