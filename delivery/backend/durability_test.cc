// What survives a power loss, a kill -9 at any moment, and several
// processes appending to one key at once. The loops reach every call
// boundary of a few appends; MORVAK_SOAK=1 runs many more random rounds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "delivery/backend/local.h"
#include "platform/format.h"
#include "platform/store_filesystem.h"
#include "testsupport/forked.h"
#include "testsupport/killing_store_filesystem.h"
#include "testsupport/memory_store_filesystem.h"
#include "testsupport/messages.h"
#include "testsupport/soak.h"
#include "testsupport/temp_dir.h"

namespace morvak::delivery::backend {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::MemoryStoreFileSystem;
using testsupport::messageOf;
using testsupport::soak;

std::uint64_t seedFromClock() {
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

struct Attempt {
  std::string key;
  std::string value;
};

// A value of size n whose bytes tell apart every attempt.
std::string valueOf(std::size_t n, std::size_t tag) {
  std::string v(n, static_cast<char>('a' + tag % 26));
  v[0] = static_cast<char>('A' + tag % 26);
  return v;
}

std::vector<Attempt> fixedPlan() {
  return {{"a/b", valueOf(1, 0)}, {"a/b", valueOf(3000, 1)}, {"c", valueOf(40, 2)}, {"a/b/c", valueOf(1, 3)}};
}

// After a crash: every reported version reads back whole; every version a
// key holds is one of the values attempted for it; every key can be
// appended to again.
void CheckStore(Backend& store, const std::vector<Attempt>& plan, const std::map<std::string, Attempt>& reported,
                const std::string& name) {
  std::map<std::string, std::set<std::string>> attempted;
  for (const Attempt& a : plan) attempted[a.key].insert(a.value);
  std::map<std::string, std::map<std::string, std::string>> held;
  for (const auto& [key, values] : attempted) {
    auto set = store.ReadVersions(Context(), key);
    if (!set) {
      ASSERT_TRUE(IsAbsent(set.error())) << name << ": " << set.error().message();
      continue;
    }
    for (const Version& v : set->Versions) {
      EXPECT_TRUE(values.contains(v.Bytes)) << name << ": key " << key << " holds a value never attempted, "
                                            << v.Bytes.size() << " bytes";
      held[key][v.ID] = v.Bytes;
    }
  }
  for (const auto& [id, a] : reported) {
    auto it = held[a.key].find(id);
    ASSERT_NE(it, held[a.key].end()) << name << ": reported version " << id << " of " << a.key << " is gone";
    EXPECT_EQ(it->second, a.value) << name << ": version " << id;
  }
  for (const auto& [key, values] : attempted) {
    auto again = store.Append(Context(), key, "again");
    ASSERT_TRUE(again) << name << ": " << messageOf(again);
    auto set = store.ReadVersions(Context(), key);
    ASSERT_TRUE(set) << name << ": " << messageOf(set);
  }
}

// Power loss over the crash double, before each call in turn. With
// renameErr every rename fails so, as on a file system without a rename
// that never replaces.
void PowerLossRound(std::size_t boundary, const std::vector<Attempt>& plan, const std::string& name,
                    int renameErr = 0) {
  MemoryStoreFileSystem fs;
  fs.PutDir("/store");
  auto local = OpenLocal(fs, "/store");
  ASSERT_TRUE(local) << name;
  fs.FailEvery(MemoryStoreFileSystem::Op::kRename, renameErr);
  fs.ClearCalls();
  fs.PowerOffAt(boundary);
  std::map<std::string, Attempt> reported;
  for (const Attempt& a : plan) {
    auto id = (*local)->Append(Context(), a.key, a.value);
    if (id) reported[*id] = a;
  }
  fs.Crash();
  fs.FailEvery(MemoryStoreFileSystem::Op::kRename, 0);
  auto reopened = OpenLocal(fs, "/store");
  ASSERT_TRUE(reopened) << name;
  CheckStore(**reopened, plan, reported, name);
}

void PowerLossAtEveryCallBoundary(int renameErr) {
  const auto plan = fixedPlan();
  MemoryStoreFileSystem counter;
  counter.PutDir("/store");
  auto local = OpenLocal(counter, "/store");
  ASSERT_TRUE(local);
  counter.FailEvery(MemoryStoreFileSystem::Op::kRename, renameErr);
  counter.ClearCalls();
  for (const Attempt& a : plan) ASSERT_TRUE((*local)->Append(Context(), a.key, a.value));
  const std::size_t calls = counter.CallCount();
  for (std::size_t n = 1; n <= calls + 1; ++n) {
    PowerLossRound(n, plan, Sprintf("power lost before call %d", n), renameErr);
  }
}

TEST(PowerLoss, AtEveryCallBoundary) { PowerLossAtEveryCallBoundary(0); }

// Version directories made in place rather than renamed into place.
TEST(PowerLoss, AtEveryCallBoundaryWithoutANoReplaceRename) { PowerLossAtEveryCallBoundary(EINVAL); }

// A store directory that its first open makes must itself survive a power
// loss, or every version appended to it goes with it.
TEST(PowerLoss, StoreMadeByItsFirstOpen) {
  const std::vector<Attempt> plan = {fixedPlan()[0]};
  MemoryStoreFileSystem counter;
  counter.PutDir("/srv");
  {
    auto local = OpenLocal(counter, "/srv/store");
    ASSERT_TRUE(local);
    for (const Attempt& a : plan) ASSERT_TRUE((*local)->Append(Context(), a.key, a.value));
  }
  const std::size_t calls = counter.CallCount();
  for (std::size_t n = 1; n <= calls + 1; ++n) {
    const std::string name = Sprintf("power lost before call %d", n);
    MemoryStoreFileSystem fs;
    fs.PutDir("/srv");
    fs.PowerOffAt(n);
    std::map<std::string, Attempt> reported;
    if (auto local = OpenLocal(fs, "/srv/store")) {
      for (const Attempt& a : plan) {
        if (auto id = (*local)->Append(Context(), a.key, a.value)) reported[*id] = a;
      }
    }
    fs.Crash();
    auto reopened = OpenLocal(fs, "/srv/store");
    ASSERT_TRUE(reopened) << name;
    CheckStore(**reopened, plan, reported, name);
  }
}

TEST(PowerLoss, AtRandomBoundaries) {
  const std::uint64_t seed = seedFromClock();
  std::mt19937_64 rng(seed);
  const int rounds = soak() ? 2000 : 20;
  for (int round = 0; round < rounds; ++round) {
    std::vector<Attempt> plan;
    const int appends = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < appends; ++i) {
      const std::vector<std::string> keys = {"k", "k/l", "m/n/o", "p"};
      plan.push_back({keys[rng() % keys.size()], valueOf(1 + rng() % 5000, static_cast<std::size_t>(i))});
    }
    const std::size_t boundary = 1 + rng() % (appends * 28);
    PowerLossRound(boundary, plan, Sprintf("seed %d round %d boundary %d", seed, round, boundary));
    if (HasFatalFailure()) return;
  }
}

// --- kill -9 of a child process --------------------------------------------

// What a store directory may hold after any kill: keys' directories,
// non-empty version directories of well-named regular files, and in the
// temporaries directory only temporaries and staged version directories.
void CheckLeftovers(const std::string& root, const std::string& name) {
  namespace fs = std::filesystem;
  if (!fs::exists(root)) return;  // killed before the root was made
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), root);
    const std::string first = rel.begin()->string();
    const bool isDir = it->is_directory() && !it->is_symlink();
    if (first == ".morvak-tmp") {
      const auto depth = std::distance(rel.begin(), rel.end());
      const std::string leaf = rel.filename().string();
      if (depth == 1) {
        EXPECT_TRUE(isDir) << name << ": " << rel;
      } else if (depth == 2) {
        EXPECT_TRUE((leaf.starts_with("object-") && it->is_regular_file()) ||
                    (leaf.starts_with("versions-") && isDir))
            << name << ": stray " << rel;
      } else {
        EXPECT_EQ(depth, 3) << name << ": " << rel;
        EXPECT_TRUE(validLocalVersionID(leaf) && it->is_regular_file()) << name << ": stray " << rel;
      }
      continue;
    }
    if (rel.filename() == ".morvak-versions") {
      EXPECT_TRUE(isDir) << name << ": " << rel;
      EXPECT_FALSE(fs::is_empty(it->path())) << name << ": empty version directory " << rel;
      continue;
    }
    if (rel.has_parent_path() && rel.parent_path().filename() == ".morvak-versions") {
      EXPECT_TRUE(validLocalVersionID(rel.filename().string()) && it->is_regular_file()) << name << ": " << rel;
      continue;
    }
    EXPECT_TRUE(isDir) << name << ": unexpected " << rel;
  }
}

struct ChildRun {
  bool killed = false;
  int exitCode = -1;
  std::map<std::string, Attempt> reported;
};

// Runs the plan in a child through the killing file system (killAt 0: never
// killed; killAfterMicros > 0: killed by the parent after that long). The
// child writes each identity it was given on a pipe, as the plan's index
// and the identity.
ChildRun RunChild(const std::string& root, const std::vector<Attempt>& plan, std::size_t killAt,
                  long killAfterMicros) {
  const testsupport::ChildEnd end = testsupport::RunForkedEmitting(
      [&](const testsupport::Emit& emit) {
        PosixStoreFileSystem posix;
        testsupport::KillingStoreFileSystem fs(posix, killAt);
        auto local = OpenLocal(fs, root);
        if (!local) ::_exit(3);
        for (std::size_t i = 0; i < plan.size(); ++i) {
          auto id = (*local)->Append(Context(), plan[i].key, plan[i].value);
          if (!id) ::_exit(4);
          emit(Sprintf("%d %s\n", i, *id));
        }
      },
      killAfterMicros);
  ChildRun run;
  run.killed = end.killed;
  run.exitCode = end.exitCode;
  const std::string& out = end.out;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t lf = out.find('\n', start);
    if (lf == std::string::npos) break;  // a line cut short by the kill
    const std::string line = out.substr(start, lf - start);
    const std::size_t sp = line.find(' ');
    run.reported[line.substr(sp + 1)] = plan.at(std::stoul(line.substr(0, sp)));
    start = lf + 1;
  }
  return run;
}

void CheckAfterKill(const std::string& root, const std::vector<Attempt>& plan, const ChildRun& run,
                    const std::string& name) {
  CheckLeftovers(root, name);
  PosixStoreFileSystem posix;
  auto local = OpenLocal(posix, root);
  ASSERT_TRUE(local) << name;
  CheckStore(**local, plan, run.reported, name);
}

TEST(KillNine, AtEveryCallBoundary) {
  const std::vector<Attempt> plan = {
      {"a/b", valueOf(1, 0)}, {"a/b", valueOf(1 << 20, 1)}, {"c", valueOf(1000, 2)}};
  std::size_t calls = 0;
  {
    testsupport::TempDir dir;
    PosixStoreFileSystem posix;
    testsupport::KillingStoreFileSystem counter(posix, 0);
    auto local = OpenLocal(counter, dir.at("store"));
    ASSERT_TRUE(local);
    for (const Attempt& a : plan) ASSERT_TRUE((*local)->Append(Context(), a.key, a.value));
    calls = counter.Count();
  }
  for (std::size_t n = 1; n <= calls; ++n) {
    const std::string name = Sprintf("killed at call %d", n);
    testsupport::TempDir dir;
    const ChildRun run = RunChild(dir.at("store"), plan, n, 0);
    ASSERT_TRUE(run.killed) << name << ", exit " << run.exitCode;
    CheckAfterKill(dir.at("store"), plan, run, name);
    if (HasFatalFailure()) return;
  }
}

TEST(KillNine, AtRandomMoments) {
  const std::uint64_t seed = seedFromClock();
  std::mt19937_64 rng(seed);
  const int rounds = soak() ? 300 : 6;
  for (int round = 0; round < rounds; ++round) {
    std::vector<Attempt> plan;
    for (int i = 0; i < 40; ++i) {
      const std::vector<std::string> keys = {"k", "k/l", "m/n/o"};
      const std::size_t size = std::size_t{1} << (rng() % 21);  // 1 byte to 1 MiB
      plan.push_back({keys[rng() % keys.size()], valueOf(size, static_cast<std::size_t>(i))});
    }
    const long after = 200 + static_cast<long>(rng() % 20000);
    const std::string name = Sprintf("seed %d round %d killed after %d us", seed, round, after);
    testsupport::TempDir dir;
    const ChildRun run = RunChild(dir.at("store"), plan, 0, after);
    EXPECT_TRUE(run.killed || run.exitCode == 0) << name << ", exit " << run.exitCode;
    CheckAfterKill(dir.at("store"), plan, run, name);
    if (HasFatalFailure()) return;
  }
}

// Several processes append to one key at once, equal and different bytes:
// every append succeeds with its own version, and all are whole.
TEST(Concurrency, ProcessesAppendingToOneKey) {
  const int children = 4;
  const int each = soak() ? 50 : 6;
  testsupport::TempDir dir;
  const std::string root = dir.at("store");
  std::vector<std::vector<Attempt>> plans(children);
  std::vector<Attempt> all;
  for (int c = 0; c < children; ++c) {
    for (int i = 0; i < each; ++i) {
      // Even children write the same bytes; odd ones their own.
      plans[c].push_back({"shared/key", c % 2 == 0 ? std::string("same") : valueOf(100 + i, c)});
      all.push_back(plans[c].back());
    }
  }
  const std::vector<testsupport::ChildEnd> ends = testsupport::RunTogether(children, [&](int c) {
    PosixStoreFileSystem posix;
    auto local = OpenLocal(posix, root);
    if (!local) ::_exit(3);
    std::string out;
    for (const Attempt& a : plans[c]) {
      auto id = (*local)->Append(Context(), a.key, a.value);
      if (!id) ::_exit(4);
      out += *id + "\n";
    }
    return out;
  });
  std::set<std::string> ids;
  for (int c = 0; c < children; ++c) {
    EXPECT_EQ(ends[c].exitCode, 0) << "child " << c;
    const std::string& out = ends[c].out;
    for (std::size_t start = 0, lf; (lf = out.find('\n', start)) != std::string::npos; start = lf + 1) {
      EXPECT_TRUE(ids.insert(out.substr(start, lf - start)).second) << "repeated identity";
    }
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(children * each));
  PosixStoreFileSystem posix;
  auto local = OpenLocal(posix, root);
  ASSERT_TRUE(local);
  auto set = (*local)->ReadVersions(Context(), "shared/key");
  ASSERT_TRUE(set) << messageOf(set);
  EXPECT_EQ(set->Versions.size(), ids.size());
  std::multiset<std::string> want, got;
  for (const Attempt& a : all) want.insert(a.value);
  for (const Version& v : set->Versions) {
    EXPECT_TRUE(ids.contains(v.ID)) << v.ID;
    got.insert(v.Bytes);
  }
  EXPECT_EQ(got, want);
  CheckLeftovers(root, "concurrent appends");
}

// Threads sharing one backend run one operation at a time: every append
// lands whole and leaves no temporary.
TEST(Concurrency, ThreadsSharingOneBackend) {
  MemoryStoreFileSystem fs;
  auto local = OpenLocal(fs, "/store");
  ASSERT_TRUE(local);
  std::atomic<int> appended{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if ((*local)->Append(Context(), "k", valueOf(10, static_cast<std::size_t>(t)))) ++appended;
        (void)(*local)->ReadVersions(Context(), "k");
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(appended.load(), 40);
  auto set = (*local)->ReadVersions(Context(), "k");
  ASSERT_TRUE(set) << messageOf(set);
  EXPECT_EQ(set->Versions.size(), 40u);
  EXPECT_TRUE(fs.Lookup("/store/.morvak-tmp")->entries.empty());
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery::backend
