// One table of the storage contract, run against every Backend: the local
// directory, the scripted double and the S3 backend on real S3 peers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "delivery/backend/backend.h"
#include "delivery/backend/local.h"
#include "delivery/backend/s3.h"
#include "platform/store_filesystem.h"
#include "testsupport/memory_store_filesystem.h"
#include "testsupport/messages.h"
#include "testsupport/s3_peers.h"
#include "testsupport/scripted_backend.h"
#include "testsupport/settable_clock.h"
#include "testsupport/temp_dir.h"

namespace morvak::delivery::backend {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// A backend and whatever it stands on; skip names why a row cannot run here.
struct Subject {
  std::string name;
  // Members are destroyed in reverse order, so the backend goes before the file system it was
  // opened on, and both go before the temporary directory. Keep dir, fs and backend in this order.
  std::unique_ptr<testsupport::TempDir> dir;
  std::unique_ptr<StoreFileSystem> fs;
  std::unique_ptr<Backend> backend;
  std::string skip;
  // Picks the error that ClosedBackendRefusesAfterTheKeyCheck expects for an empty value on a
  // closed backend: true means the closed error wins, false means the empty-value error wins.
  bool value_checked_after_closed = true;
};

// A row holds a factory rather than a Subject because parameters are copied into the test registry
// and a Subject, which owns unique_ptrs, can only be moved. It also gives each test a backend of
// its own.
struct Row {
  std::string name;
  std::function<Subject()> make;
};

Subject OnS3Peer(const std::string& name, const testsupport::S3Peer* (*peer_of)(std::string*)) {
  Subject s{name, nullptr, nullptr, nullptr, ""};
  // A null peer returns a Subject without a backend. SetUp then skips if peer_of left a reason in
  // skip, and fails on the null backend if it did not.
  const testsupport::S3Peer* peer = peer_of(&s.skip);
  s.value_checked_after_closed = false;
  if (peer == nullptr) return s;
  // Each row's objects under a prefix of their own in the shared bucket.
  auto opened = OpenS3(peer->endpoint, peer->region, peer->versioned_bucket, testsupport::UniquePrefix("contract"),
                       peer->access_key, peer->secret_key, "");
  if (!opened) ADD_FAILURE() << opened.error().message();
  s.backend = *std::move(opened);
  return s;
}

const std::vector<Row> kLocalRows = {
    {"local_dir",
     [] {
       // The file system lives on the heap, so the reference given to OpenLocal stays good when
       // the Subject is moved out to the fixture. The omitted last member keeps its default of
       // true.
       Subject s{"local on a real directory", std::make_unique<testsupport::TempDir>(),
                 std::make_unique<PosixStoreFileSystem>(), nullptr, ""};
       auto local = OpenLocal(*s.fs, s.dir->at("store"));
       if (!local) ADD_FAILURE() << local.error().message();
       s.backend = *std::move(local);
       return s;
     }},
    {"local_memory",
     [] {
       Subject s{"local on the memory file system", nullptr, std::make_unique<testsupport::MemoryStoreFileSystem>(),
                 nullptr, ""};
       auto local = OpenLocal(*s.fs, "/store");
       if (!local) ADD_FAILURE() << local.error().message();
       s.backend = *std::move(local);
       return s;
     }},
    {"scripted", [] { return Subject{"scripted", nullptr, nullptr, std::make_unique<testsupport::ScriptedBackend>(), ""}; }},
};

// The rows pass the addresses of the peer functions, so no peer is asked for until a test's SetUp
// runs the factory.
const std::vector<Row> kS3PeerRows = {
    {"radosgw", [] { return OnS3Peer("s3 on radosgw", &testsupport::Radosgw); }},
    {"moto", [] { return OnS3Peer("s3 on moto_server", &testsupport::Moto); }},
};

// Without this overload googletest would print a failing row as raw bytes, since Row has no stream
// operator.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Contract : public ::testing::TestWithParam<Row> {
 protected:
  // Both the skip and a failed assertion here keep the test body from running, so the bodies use
  // s_.backend without a null check. The skip must come first, because a skipped row has no
  // backend.
  void SetUp() override {
    s_ = GetParam().make();
    if (!s_.skip.empty()) GTEST_SKIP() << s_.name << ": " << s_.skip;
    ASSERT_NE(s_.backend, nullptr) << s_.name;
  }
  // Built anew for each test, so closing the backend or filling key "k" in one test is not seen by
  // another.
  Subject s_;
};

// Compares the whole message, so a change of wording breaks these tests. The first check must be
// fatal because error() is read after it, but it returns only from this helper and the calling
// test goes on.
void ExpectFailure(const Status& st, Kind kind, const std::string& message, const std::string& name) {
  ASSERT_FALSE(st) << name;
  EXPECT_EQ(ClassOf(st.error()), kind) << name << ": " << st.error().message();
  EXPECT_EQ(st.error().message(), message) << name;
}
// Turns a Result into a Status and hands it to the overload above. A success becomes an OK Status,
// which the first assertion there rejects, so an unexpected value is reported as a failure.
template <class T>
void ExpectFailure(const Result<T>& r, Kind kind, const std::string& message, const std::string& name) {
  ExpectFailure(r ? Status() : Status(Fail(r.error())), kind, message, name);
}

TEST_P(Contract, AbsentKey) {
  {
    Subject& s = s_;
    ExpectFailure(s.backend->ReadVersions(Context(), "a/b"), Kind::kAbsent,
                  "read-versions \"a/b\": absent: key has no versions", s.name);
  }
}

TEST_P(Contract, ValuesAtTheBoundsReadBack) {
  {
    Subject& s = s_;
    // The explicit length 11 keeps the trailing NUL: 4 + 1 + 4 + 1 + 1 bytes. A plain literal
    // would stop before it and leave that byte untested.
    const std::vector<std::string> values = {"x", std::string("line\nfeed\n\0", 11),
                                             std::string(kMaxValueBytes, 'z')};
    for (std::size_t i = 0; i < values.size(); ++i) {
      // One key per value, so each read must find exactly one version.
      const std::string key = "k/" + std::to_string(i);
      auto id = s.backend->Append(Context(), key, values[i]);
      ASSERT_TRUE(id) << s.name << ": " << messageOf(id);
      EXPECT_FALSE(id->empty()) << s.name;
      auto set = s.backend->ReadVersions(Context(), key);
      ASSERT_TRUE(set) << s.name << ": " << messageOf(set);
      ASSERT_EQ(set->Versions.size(), 1u) << s.name;
      EXPECT_EQ(set->Versions[0], (Version{*id, values[i], false})) << s.name << " value " << i;
    }
  }
}

TEST_P(Contract, ValuesOutsideTheBoundsAreInvalid) {
  {
    Subject& s = s_;
    ExpectFailure(s.backend->Append(Context(), "k", ""), Kind::kInvalid, "append \"k\": invalid: value is empty",
                  s.name);
    // One byte over the limit is the smallest value refused for size. The literal message also
    // pins kMaxValueBytes at 8388608.
    ExpectFailure(s.backend->Append(Context(), "k", std::string(kMaxValueBytes + 1, 'x')), Kind::kInvalid,
                  "append \"k\": invalid: value is 8388609 bytes, limit 8388608", s.name);
    // Neither refused append may leave a trace: the key still reads as absent.
    ExpectFailure(s.backend->ReadVersions(Context(), "k"), Kind::kAbsent,
                  "read-versions \"k\": absent: key has no versions", s.name);
  }
}

TEST_P(Contract, SameValueTwiceGivesTwoVersionsInIdentityOrder) {
  {
    Subject& s = s_;
    auto a = s.backend->Append(Context(), "k", "same");
    auto b = s.backend->Append(Context(), "k", "same");
    ASSERT_TRUE(a && b) << s.name;
    EXPECT_NE(*a, *b) << s.name;
    auto set = s.backend->ReadVersions(Context(), "k");
    ASSERT_TRUE(set) << s.name << ": " << messageOf(set);
    std::vector<Version> want = {{*a, "same", false}, {*b, "same", false}};
    // Versions come back in identity order, which need not be append order. If the second append
    // got the lower identity, it is expected first.
    if (*b < *a) std::swap(want[0], want[1]);
    EXPECT_EQ(set->Versions, want) << s.name;
  }
}

TEST_P(Contract, FirstVersionIsTheLowestIdentityAndNamesTheFirstUnlike) {
  {
    Subject& s = s_;
    // Where "other" lands among the sorted identities is not fixed, so the expected answer is
    // worked out from ReadVersions below.
    for (const std::string value : {"same", "same", "other", "same"}) {
      ASSERT_TRUE(s.backend->Append(Context(), "k", value)) << s.name;
    }
    auto set = s.backend->ReadVersions(Context(), "k");
    auto first = s.backend->ReadFirstVersion(Context(), "k");
    ASSERT_TRUE(set) << s.name << ": " << messageOf(set);
    ASSERT_TRUE(first) << s.name << ": " << messageOf(first);
    const std::vector<Version>& all = set->Versions;
    EXPECT_EQ(first->First, all.front()) << s.name;
    EXPECT_EQ(first->Count, 4u) << s.name;
    std::optional<VersionID> unlike;
    for (const Version& v : all) {
      // Keeps only the first mismatch. If "other" sorts third, unlike is the third identity; if it
      // sorts first, the lowest version is "other" and unlike is the second.
      if (!unlike && v.Bytes != all.front().Bytes) unlike = v.ID;
    }
    EXPECT_EQ(first->Unlike, unlike) << s.name;
    EXPECT_FALSE(first->UnlikeIsDeleteMarker) << s.name;
    // The expected message says read-versions although the call is ReadFirstVersion.
    ExpectFailure(s.backend->ReadFirstVersion(Context(), "a"), Kind::kAbsent,
                  "read-versions \"a\": absent: key has no versions", s.name);
  }
}

TEST_P(Contract, KeysThatShareDirectoriesStayApart) {
  {
    Subject& s = s_;
    // "a/b" is both a key and the parent of "a/b/c", while "a" is only a parent and must read as
    // absent.
    ASSERT_TRUE(s.backend->Append(Context(), "a/b", "outer")) << s.name;
    ASSERT_TRUE(s.backend->Append(Context(), "a/b/c", "inner")) << s.name;
    auto outer = s.backend->ReadVersions(Context(), "a/b");
    auto inner = s.backend->ReadVersions(Context(), "a/b/c");
    ASSERT_TRUE(outer && inner) << s.name;
    EXPECT_EQ(outer->Versions.at(0).Bytes, "outer") << s.name;
    EXPECT_EQ(inner->Versions.at(0).Bytes, "inner") << s.name;
    ExpectFailure(s.backend->ReadVersions(Context(), "a"), Kind::kAbsent,
                  "read-versions \"a\": absent: key has no versions", s.name);
  }
}

TEST_P(Contract, ContextIsCheckedBeforeTheKey) {
  testsupport::SettableClock clock;
  // The deadline equals the clock's current time, so this also pins that a deadline counts as
  // passed once it is reached, not a tick later.
  const Context late = Context::WithDeadline(clock, clock.Now());
  const Context cancelled;
  cancelled.Cancel();
  {
    Subject& s = s_;
    ExpectFailure(s.backend->Append(late, "BAD", "x"), Kind::kTimeout,
                  "append \"BAD\": timeout: context deadline exceeded", s.name);
    ExpectFailure(s.backend->ReadVersions(late, "BAD"), Kind::kTimeout,
                  "read-versions \"BAD\": timeout: context deadline exceeded", s.name);
    // Bad context, bad key and empty value at once: the context error wins. The live context with
    // "a//b" below shows that the key is checked before the value.
    ExpectFailure(s.backend->Append(cancelled, "BAD", ""), Kind::kUnavailable,
                  "append \"BAD\": unavailable: context canceled", s.name);
    ExpectFailure(s.backend->ReadVersions(cancelled, "k"), Kind::kUnavailable,
                  "read-versions \"k\": unavailable: context canceled", s.name);
    ExpectFailure(s.backend->Append(Context(), "a//b", ""), Kind::kInvalid,
                  "append \"a//b\": invalid: backend key \"a//b\" contains an unsafe segment", s.name);
  }
}

TEST_P(Contract, ClosedBackendRefusesAfterTheKeyCheck) {
  {
    Subject& s = s_;
    ASSERT_TRUE(s.backend->Append(Context(), "k", "x")) << s.name;
    s.backend->Close();
    // A second Close must be harmless.
    s.backend->Close();
    ExpectFailure(s.backend->Append(Context(), "k", "x"), Kind::kUnavailable,
                  "append \"k\": unavailable: backend is closed", s.name);
    // The local backend tests closed before the value, the S3 backend after.
    if (s.value_checked_after_closed) {
      // The scripted double keeps the default flag, so it is held to this order too.
      ExpectFailure(s.backend->Append(Context(), "k", ""), Kind::kUnavailable,
                    "append \"k\": unavailable: backend is closed", s.name);
    } else {
      ExpectFailure(s.backend->Append(Context(), "k", ""), Kind::kInvalid, "append \"k\": invalid: value is empty",
                    s.name);
    }
    ExpectFailure(s.backend->ReadVersions(Context(), "k"), Kind::kUnavailable,
                  "read-versions \"k\": unavailable: backend is closed", s.name);
    // A malformed key is still reported as invalid after Close, so the key check comes before the
    // closed check.
    ExpectFailure(s.backend->Append(Context(), "K", "x"), Kind::kInvalid,
                  "append \"K\": invalid: backend key \"K\" contains a non-portable character", s.name);
  }
}

TEST_P(Contract, ListIsRefused) {
  {
    Subject& s = s_;
    ExpectFailure(s.backend->List(Context(), "a/"), Kind::kInvalid,
                  "list \"a/\": invalid: listing keys is not supported", s.name);
  }
}

// Becomes the last part of the test name, as in Local/Contract.AbsentKey/local_dir. Row names must
// be unique within a table and use only letters, digits and underscores.
std::string RowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

// Separate instantiations give the peer tests their own S3Peer prefix, so a test filter can run or
// leave out either group.
INSTANTIATE_TEST_SUITE_P(Local, Contract, ::testing::ValuesIn(kLocalRows), RowName);
// The real S3 peers; their tests share one peer per test process.
INSTANTIATE_TEST_SUITE_P(S3Peer, Contract, ::testing::ValuesIn(kS3PeerRows), RowName);

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery::backend
