// Genesis imports that lose power, are killed or race one another: a filled
// generation-0 slot always names what is stored, the same import run again
// completes and leaves the scope proven at generation 0 with its
// checkpoint, and two different candidates for one scope leave at most one
// successful import. MORVAK_SOAK=1 runs many more rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "delivery/backend/local.h"
#include "delivery/ledger/genesis_import.h"
#include "delivery/ledger/reconstruct.h"
#include "delivery/ledger/slots.h"
#include "delivery/records/key.h"
#include "platform/format.h"
#include "platform/store_filesystem.h"
#include "testsupport/forked.h"
#include "testsupport/genesis_fixture.h"
#include "testsupport/killing_store_filesystem.h"
#include "testsupport/memory_store_filesystem.h"
#include "testsupport/messages.h"
#include "testsupport/soak.h"
#include "testsupport/storage_kind.h"
#include "testsupport/temp_dir.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using fixture::GenesisWorld;
using testsupport::MemoryStoreFileSystem;
using testsupport::messageOf;
using testsupport::soak;
using testsupport::storageKind;

const GenesisWorld& world() {
  static const GenesisWorld w;
  return w;
}

// The result as one line: the three identities, or the failure.
std::string importOnce(const Store& store, const GenesisWorld& w) {
  fixture::SeedSigner signer = w.trust.activeSigner();
  auto got = ImportGenesis(Context(), store, w.attestations, w.input(&signer));
  if (!got) return "error " + got.error().message();
  return "imported " + got->spec.candidate.identity + " " + got->spec.transition.identity + " " +
         got->spec.checkpoint.identity;
}

// What the import answers when nothing cuts it short.
const std::string& wholeImport() {
  static const std::string line = [] {
    const GenesisWorld& w = world();
    return "imported " + w.candidateId + " " + RecordIdentityOf(w.expectedTransition()).value() + " " +
           RecordIdentityOf(w.expectedCheckpoint()).value();
  }();
  return line;
}

std::uint64_t seedFromClock() {
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// What an interrupted import leaves: an empty slot, or one whose transition,
// snapshot and controller attestations all read back (or, where version
// directories are made in place, a vacant slot, which reads "ambiguous").
// The same import run again then completes either way, with the first
// run's answer: its checkpoint is stored and the scope is proven at
// generation 0 with trust.
void CheckAndRerun(const Store& store, const std::string& name, bool vacantSlotMayRemain = false) {
  const GenesisWorld& w = world();
  auto slot = ReadTransitionSlot(store, Context(), w.candidate.spec.scope, 0);
  if (slot) {
    const std::string id = RecordIdentityOf(*slot).value();
    auto snapshot = store.GetRecord(Context(), "StateSnapshot", slot->spec.snapshot);
    EXPECT_TRUE(snapshot) << name << ": " << messageOf(snapshot);
    auto attestation = store.GetAttestation(Context(), "StateTransition", id, "controller", w.trust.active.epoch);
    EXPECT_TRUE(attestation) << name << ": " << messageOf(attestation);
  } else if (vacantSlotMayRemain && backend::IsVacant(slot.error())) {
    EXPECT_EQ(storageKind(slot.error()), "ambiguous") << name << ": " << slot.error().message();
  } else {
    EXPECT_EQ(storageKind(slot.error()), "absent") << name << ": " << slot.error().message();
  }
  const std::string rerun = importOnce(store, w);
  EXPECT_EQ(rerun, wholeImport()) << name;
  const std::string checkpointId = RecordIdentityOf(w.expectedCheckpoint()).value();
  auto checkpoint = store.GetRecord(Context(), "Checkpoint", checkpointId);
  EXPECT_TRUE(checkpoint) << name << ": " << messageOf(checkpoint);
  auto head = Reconstruct(store, Context(), w.candidate.spec.scope, nullptr, &w.verifier, std::nullopt, 0);
  ASSERT_TRUE(head) << name << ": " << messageOf(head);
  EXPECT_EQ(head->Generation, 0) << name;
}

// --- power loss over the crash double ----------------------------------

std::size_t memoryCalls() {
  MemoryStoreFileSystem fs;
  fs.PutDir("/store");
  auto local = backend::OpenLocal(fs, "/store");
  if (!local) return 0;
  fs.ClearCalls();
  if (!importOnce(Store(**local), world()).starts_with("imported ")) return 0;
  return fs.CallCount();
}

TEST(GenesisImportPowerLoss, AtEveryCallBoundary) {
  const std::size_t calls = memoryCalls();
  ASSERT_GT(calls, 0u);
  // Every boundary in a soak; else every fourth, from a start that varies
  // from run to run.
  const std::size_t stride = soak() ? 1 : 4;
  for (std::size_t n = 1 + seedFromClock() % stride; n <= calls + 1; n += stride) {
    const std::string name = Sprintf("power lost before call %d of %d", n, calls);
    MemoryStoreFileSystem fs;
    fs.PutDir("/store");
    {
      auto local = backend::OpenLocal(fs, "/store");
      ASSERT_TRUE(local) << name;
      fs.ClearCalls();
      fs.PowerOffAt(n);
      (void)importOnce(Store(**local), world());
    }
    fs.Crash();
    auto reopened = backend::OpenLocal(fs, "/store");
    ASSERT_TRUE(reopened) << name << ": " << messageOf(reopened);
    CheckAndRerun(Store(**reopened), name);
    if (HasFatalFailure()) return;
  }
}

// --- a kill at every call, where no rename refuses to replace ------------

// As over NFS: every key's first version directory is made in place and its
// version linked into it, so a kill between the two leaves it vacant, the
// generation-0 slot's as well. A kill leaves the file system as it stood
// before the call (the crash double powered off there, nothing dropped),
// and the re-run sees the same renames fail.
TEST(GenesisImportKill, AtEveryCallWithoutANoReplaceRename) {
  std::size_t calls = 0;
  {
    MemoryStoreFileSystem fs;
    fs.PutDir("/store");
    auto local = backend::OpenLocal(fs, "/store");
    ASSERT_TRUE(local);
    fs.FailEvery(MemoryStoreFileSystem::Op::kRename, EINVAL);
    fs.ClearCalls();
    ASSERT_TRUE(importOnce(Store(**local), world()).starts_with("imported "));
    calls = fs.CallCount();
  }
  ASSERT_GT(calls, 0u);
  std::size_t vacantSlots = 0;
  const std::string slotVersions = "/" + TransitionSlotKey("prod", 0).value() + "/.morvak-versions";
  for (std::size_t n = 1; n <= calls; ++n) {
    const std::string name = Sprintf("killed before call %d of %d", n, calls);
    MemoryStoreFileSystem fs;
    fs.PutDir("/store");
    auto local = backend::OpenLocal(fs, "/store");
    ASSERT_TRUE(local) << name;
    fs.FailEvery(MemoryStoreFileSystem::Op::kRename, EINVAL);
    fs.ClearCalls();
    fs.PowerOffAt(n);
    (void)importOnce(Store(**local), world());
    fs.Revive();
    const auto slot = fs.Lookup("/store" + slotVersions);
    if (slot && slot->entries.empty()) ++vacantSlots;
    auto reopened = backend::OpenLocal(fs, "/store");
    ASSERT_TRUE(reopened) << name << ": " << messageOf(reopened);
    CheckAndRerun(Store(**reopened), name, /*vacantSlotMayRemain=*/true);
    if (HasFatalFailure()) return;
  }
  // The sweep reached the kill that leaves generation 0 vacant.
  EXPECT_GT(vacantSlots, 0u);
}

// --- kill -9 of an importing child ---------------------------------------

// A file system whose renames cannot refuse to replace (EINVAL, as NFS
// answers), so each key's first version directory is made in place.
class NoReplaceRename final : public StoreFileSystemWrapper {
 public:
  using StoreFileSystemWrapper::StoreFileSystemWrapper;
  Status Rename(const std::string&, const std::string& to) override {
    return Fail(FileSystemError("rename", to, EINVAL));
  }
};

void KillNineAtFileSystemCalls(bool noReplace) {
  std::size_t calls = 0;
  {
    testsupport::TempDir dir;
    PosixStoreFileSystem posix;
    NoReplaceRename nfs(posix);
    testsupport::KillingStoreFileSystem counter(noReplace ? static_cast<StoreFileSystem&>(nfs) : posix, 0);
    auto local = backend::OpenLocal(counter, dir.at("store"));
    ASSERT_TRUE(local);
    ASSERT_TRUE(importOnce(Store(**local), world()).starts_with("imported "));
    calls = counter.Count();
  }
  ASSERT_GT(calls, 0u);
  // Every call in a soak. Each round costs the real directory's flushes, so
  // the default run kills at some 8 calls spread over the whole import,
  // from a start that varies from run to run.
  const std::size_t stride = soak() ? 1 : std::max<std::size_t>(1, calls / 8);
  for (std::size_t n = 1 + seedFromClock() % stride; n <= calls; n += stride) {
    const std::string name = Sprintf("killed at call %d of %d", n, calls);
    testsupport::TempDir dir;
    const std::string root = dir.at("store");
    const testsupport::ChildEnd end = testsupport::RunForked([&]() -> std::string {
      PosixStoreFileSystem posix;
      NoReplaceRename nfs(posix);
      testsupport::KillingStoreFileSystem fs(noReplace ? static_cast<StoreFileSystem&>(nfs) : posix, n);
      auto local = backend::OpenLocal(fs, root);
      if (!local) ::_exit(3);
      return importOnce(Store(**local), world());
    });
    ASSERT_TRUE(end.killed) << name << ", exit " << end.exitCode << ": " << end.out;
    PosixStoreFileSystem posix;
    NoReplaceRename nfs(posix);
    auto local = backend::OpenLocal(noReplace ? static_cast<StoreFileSystem&>(nfs) : posix, root);
    ASSERT_TRUE(local) << name << ": " << messageOf(local);
    CheckAndRerun(Store(**local), name, noReplace);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(GenesisImportKillNine, AtFileSystemCalls) { KillNineAtFileSystemCalls(false); }

TEST(GenesisImportKillNine, AtFileSystemCallsWithoutANoReplaceRename) { KillNineAtFileSystemCalls(true); }

// --- processes importing into one scope at once --------------------------

std::vector<testsupport::ChildEnd> importTogether(const std::string& root, const std::vector<GenesisWorld>& worlds) {
  return testsupport::RunTogether(static_cast<int>(worlds.size()), [&](int c) -> std::string {
    PosixStoreFileSystem posix;
    auto local = backend::OpenLocal(posix, root);
    if (!local) return "open failed: " + local.error().message();
    return importOnce(Store(**local), worlds[static_cast<std::size_t>(c)]);
  });
}

TEST(GenesisImportConcurrency, TheSameCandidateConverges) {
  const int rounds = soak() ? 40 : 2;
  const std::vector<GenesisWorld> worlds(3);
  for (int round = 0; round < rounds; ++round) {
    testsupport::TempDir dir;
    const std::vector<testsupport::ChildEnd> ends = importTogether(dir.at("store"), worlds);
    // Whether a child finds generation 0 empty or already committed by
    // another, it finishes with the same answer.
    for (std::size_t c = 0; c < ends.size(); ++c) {
      const std::string name = Sprintf("round %d child %d", round, c);
      EXPECT_EQ(ends[c].exitCode, 0) << name;
      EXPECT_EQ(ends[c].out, wholeImport()) << name;
    }
    PosixStoreFileSystem posix;
    auto local = backend::OpenLocal(posix, dir.at("store"));
    ASSERT_TRUE(local);
    auto head = Reconstruct(Store(**local), Context(), "prod", nullptr, &world().verifier, std::nullopt, 0);
    ASSERT_TRUE(head) << "round " << round << ": " << messageOf(head);
    EXPECT_EQ(head->Generation, 0) << "round " << round;
  }
}

TEST(GenesisImportConcurrency, DifferentCandidatesLeaveAtMostOneImport) {
  const int rounds = soak() ? 40 : 2;
  std::vector<GenesisWorld> worlds(2);
  worlds[1].candidate.spec.source = std::string(40, 'e');
  worlds[1].reseal();
  for (int round = 0; round < rounds; ++round) {
    testsupport::TempDir dir;
    const std::vector<testsupport::ChildEnd> ends = importTogether(dir.at("store"), worlds);
    int imported = 0;
    int occupied = 0;
    for (std::size_t c = 0; c < ends.size(); ++c) {
      const std::string name = Sprintf("round %d child %d", round, c);
      EXPECT_EQ(ends[c].exitCode, 0) << name;
      const std::string& out = ends[c].out;
      imported += out.starts_with("imported ") ? 1 : 0;
      occupied += out == "error scope \"prod\" generation 0 is already occupied" ? 1 : 0;
      EXPECT_TRUE(out.starts_with("imported ") || out.starts_with("error genesis transition refused: ") ||
                  out == "error scope \"prod\" generation 0 is already occupied")
          << name << ": " << out;
    }
    EXPECT_LE(imported, 1) << "round " << round;
    PosixStoreFileSystem posix;
    auto local = backend::OpenLocal(posix, dir.at("store"));
    ASSERT_TRUE(local);
    auto head = Reconstruct(Store(**local), Context(), "prod", nullptr, &world().verifier, std::nullopt, 0);
    if (occupied > 0) {
      // One stopped before its commit: the other's generation 0 stands.
      ASSERT_TRUE(head) << "round " << round << ": " << messageOf(head);
      EXPECT_EQ(head->Generation, 0) << "round " << round;
    } else {
      // Both committed: the slot is forked for good.
      ASSERT_FALSE(head) << "round " << round;
      EXPECT_EQ(FrozenAnomaly(head.error()), Anomaly::kUnavailable) << "round " << round;
      EXPECT_EQ(storageKind(head.error()), "conflict") << "round " << round << ": " << head.error().message();
    }
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
