/*
 * Checks the convergent write and read primitives of the ledger, and the record store built on
 * them, branch by branch. Backends whose answers are scripted in advance, an S3 backend talking to
 * a scripted server and a local backend on an in-memory filesystem take the place of real storage.
 * Tables pair a backend state with the whole expected answer, including error text and, for
 * appends, the exact list of backend calls. Later tests file records and attestations through
 * Store, then read them back or plant damage under the same keys. The last ones bind a signer and
 * check which attestations the bound store refuses.
 */
#include "delivery/ledger/store.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "delivery/backend/local.h"
#include "delivery/backend/s3.h"
#include "delivery/ledger/store_internal.h"
#include "delivery/records/key.h"
#include "delivery/records/trust.h"
#include "testsupport/memory_store_filesystem.h"
#include "testsupport/messages.h"
#include "testsupport/scripted_backend.h"
#include "testsupport/scripted_http_server.h"
#include "testsupport/storage_kind.h"
#include "testsupport/trust_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using backend::Kind;
using backend::Version;
using testsupport::storageKind;
using testsupport::messageOf;
using testsupport::ScriptedBackend;
using AppendMode = ScriptedBackend::AppendAnswer::Mode;
using ReadMode = ScriptedBackend::ReadAnswer::Mode;

// Both satisfy the digest rule: 64 lowercase hex characters, not all zero. That lets them stand
// wherever an occupant must be named, and they differ so that a test can tell which of the two an
// answer refers to.
const std::string kId(64, 'a');
const std::string kOther(64, 'b');

// One row of the convergent append: what the backend does, and everything
// the call must answer.
struct AppendCase {
  // The default initializers let a row name only the fields that matter to it. Designated
  // initializers must follow declaration order, so moving a field here means reordering every row
  // that uses it.
  std::string name = {};
  std::vector<Version> before = {};  // versions the key holds first
  // Used up in call order, one per read. Once the script runs out, or where it holds a default
  // answer, a read returns what the key really holds.
  std::vector<ScriptedBackend::ReadAnswer> reads = {};
  // An append can fail without storing, store and then fail, or report success without storing.
  // With no script it stores the value and succeeds.
  std::vector<ScriptedBackend::AppendAnswer> appends = {};
  // Success: the whole outcome. Failure: the error's kind and text.
  bool ok = true;
  // True only when the append call itself reported success. A version that landed behind a timeout
  // leaves this false while converged is true, because only the read-back showed it.
  bool appended = false;
  bool converged = false;
  std::string occupant = {};
  // A conflict is not an error of the call: such a row keeps ok true, and the result carries the
  // refusal inside a successful outcome.
  std::string conflict = {};  // the Conflict's text, "" for none
  std::string kind = {};      // the error's kind, or the Conflict's
  std::string error = {};
  // The exact sequence, so a missing read-back or an additional append fails the row even when the
  // outcome is right.
  std::vector<std::string> calls = {};
};

// The call reads first and stops there if the key already holds the value, is divergent, or cannot
// be read. An absent key, or one holding a single other value, is appended to. An unavailable or
// unauthorized append ends the call at once, while success, a timeout or an ambiguous failure
// leads to a second read that decides. For example, a timed-out append whose version is then found
// gives read, append, read and a converged outcome with Appended false.
TEST(AppendConvergent, EveryBranch) {
  const std::string read = "read-versions k";
  const std::string append = "append k";
  // Fills the first slot of a read script, so that the first read sees the real empty key and the
  // scripted answer that follows it is met by the read-back.
  const ScriptedBackend::ReadAnswer stored{};
  // The texts "read broke" and "append broke" differ so that a row's expected error shows which of
  // the two failures was passed on.
  auto failRead = [](Kind kind) { return ScriptedBackend::ReadAnswer{ReadMode::kFail, kind, "read broke", {}}; };
  auto versions = [](std::vector<Version> vs) {
    return ScriptedBackend::ReadAnswer{ReadMode::kVersions, Kind::kNone, "", std::move(vs)};
  };
  auto appendAs = [](AppendMode mode, Kind kind) { return ScriptedBackend::AppendAnswer{mode, kind, "append broke"}; };
  // The message names the first version and the first one that differs from it, in identity order.
  // In the second text the appended version comes first although it was written later, because
  // "v000000000001" sorts below "v1".
  const std::string diverge = R"(read-versions "k": conflict: immutable versions "v1" and "v2" do not converge)";
  const std::string divergeAfter =
      R"(read-versions "k": conflict: immutable versions "v000000000001" and "v1" do not converge)";
  // Which error survives depends on the read-back. If it fails itself, its error replaces the
  // append's, so a timed-out append followed by an unavailable read reports unavailable. If it
  // finds the key absent or holding another single value, an append that failed keeps its own
  // error. An append that claimed success becomes ambiguous instead, since its version should have
  // been seen. If the versions diverge, the outcome is a conflict even when the append had failed.
  const std::vector<AppendCase> cases = {
      {.name = "key already holds the value",
       .before = {{"v1", "value", false}},
       .converged = true,
       .occupant = kId,
       .calls = {read}},
      {.name = "key already holds the value twice",
       .before = {{"v1", "value", false}, {"v2", "value", false}},
       .converged = true,
       .occupant = kId,
       .calls = {read}},
      {.name = "key already divergent",
       .before = {{"v1", "value", false}, {"v2", "other", false}},
       .occupant = "divergent version set",
       .conflict = diverge,
       .kind = "conflict",
       .calls = {read}},
      {.name = "first read unavailable",
       .reads = {failRead(Kind::kUnavailable)},
       .ok = false,
       .kind = "unavailable",
       .error = R"(read-versions "k": unavailable: read broke)",
       .calls = {read}},
      {.name = "first read times out",
       .reads = {failRead(Kind::kTimeout)},
       .ok = false,
       .kind = "timeout",
       .error = R"(read-versions "k": timeout: read broke)",
       .calls = {read}},
      {.name = "first read ambiguous",
       .reads = {failRead(Kind::kAmbiguous)},
       .ok = false,
       .kind = "ambiguous",
       .error = R"(read-versions "k": ambiguous: read broke)",
       .calls = {read}},
      {.name = "first read finds a delete marker",
       .before = {{"v1", "value", false}, {"v2", "", true}},
       .ok = false,
       .kind = "corrupt",
       .error = R"(read-versions "k": corrupt: version set contains delete marker "v2")",
       .calls = {read}},
      {.name = "absent key appended",
       .appended = true,
       .converged = true,
       .occupant = kId,
       .calls = {read, append, read}},
      {.name = "other bytes appended over",
       .before = {{"v1", "other", false}},
       .occupant = "divergent version set",
       .conflict = divergeAfter,
       .kind = "conflict",
       .calls = {read, append, read}},
      {.name = "append unavailable",
       .appends = {appendAs(AppendMode::kFail, Kind::kUnavailable)},
       .ok = false,
       .kind = "unavailable",
       .error = R"(append "k": unavailable: append broke)",
       .calls = {read, append}},
      {.name = "append unauthorized",
       .appends = {appendAs(AppendMode::kFail, Kind::kUnauthorized)},
       .ok = false,
       .kind = "unauthorized",
       .error = R"(append "k": unauthorized: append broke)",
       .calls = {read, append}},
      {.name = "append times out but landed",
       .appends = {appendAs(AppendMode::kLandThenFail, Kind::kTimeout)},
       .converged = true,
       .occupant = kId,
       .calls = {read, append, read}},
      {.name = "append ambiguous but landed",
       .appends = {appendAs(AppendMode::kLandThenFail, Kind::kAmbiguous)},
       .converged = true,
       .occupant = kId,
       .calls = {read, append, read}},
      {.name = "append times out and is absent",
       .appends = {appendAs(AppendMode::kFail, Kind::kTimeout)},
       .ok = false,
       .kind = "timeout",
       .error = R"(append "k": timeout: append broke)",
       .calls = {read, append, read}},
      {.name = "append succeeds and is absent",
       .appends = {appendAs(AppendMode::kDrop, Kind::kNone)},
       .ok = false,
       .kind = "ambiguous",
       .error = R"(append "k": ambiguous: successful append is absent from the exact read-back)",
       .calls = {read, append, read}},
      {.name = "append succeeds, read-back resolves to a digest",
       .reads = {stored, versions({{"v9", kOther, false}})},
       .ok = false,
       .kind = "ambiguous",
       .error = "append \"k\": ambiguous: successful append of " + kId +
                " is absent from a version set resolving to " + kOther,
       .calls = {read, append, read}},
      {.name = "append succeeds, read-back resolves to other bytes",
       .reads = {stored, versions({{"v9", "other", false}})},
       .ok = false,
       .kind = "ambiguous",
       .error = "append \"k\": ambiguous: successful append of " + kId +
                " is absent from a version set resolving to an unreadable occupant",
       .calls = {read, append, read}},
      {.name = "append ambiguous, read-back resolves elsewhere",
       .reads = {stored, versions({{"v9", kOther, false}})},
       .appends = {appendAs(AppendMode::kFail, Kind::kAmbiguous)},
       .ok = false,
       .kind = "ambiguous",
       .error = R"(append "k": ambiguous: append broke)",
       .calls = {read, append, read}},
      {.name = "append ambiguous, read-back divergent",
       .reads = {stored, versions({{"v1", "value", false}, {"v2", "other", false}})},
       .appends = {appendAs(AppendMode::kFail, Kind::kAmbiguous)},
       .occupant = "divergent version set",
       .conflict = diverge,
       .kind = "conflict",
       .calls = {read, append, read}},
      {.name = "read-back unavailable",
       .reads = {stored, failRead(Kind::kUnavailable)},
       .ok = false,
       .kind = "unavailable",
       .error = R"(read-versions "k": unavailable: read broke)",
       .calls = {read, append, read}},
      {.name = "append times out, read-back unavailable",
       .reads = {stored, failRead(Kind::kUnavailable)},
       .appends = {appendAs(AppendMode::kFail, Kind::kTimeout)},
       .ok = false,
       .kind = "unavailable",
       .error = R"(read-versions "k": unavailable: read broke)",
       .calls = {read, append, read}},
      {.name = "read-back finds a delete marker",
       .reads = {stored, versions({{"v1", "value", false}, {"v2", "", true}})},
       .ok = false,
       .kind = "corrupt",
       .error = R"(read-versions "k": corrupt: version set contains delete marker "v2")",
       .calls = {read, append, read}},
  };
  for (const AppendCase& c : cases) {
    // A new backend for each row keeps unused script entries and stored versions from leaking into
    // the next one.
    ScriptedBackend b;
    for (const Version& v : c.before) b.Put("k", v);
    for (const auto& r : c.reads) b.ScriptRead(r);
    for (const auto& a : c.appends) b.ScriptAppend(a);
    // The identity is not the hash of the value, and the call does not mind: it only repeats the
    // identity in outcomes and messages. Because the two differ, a converged row proves that
    // Occupant comes from the identity and not from the stored bytes.
    Result<SlotOutcome> got = appendConvergent(b, Context(), "k", kId, "value");
    // Compared before the split on ok, so failing rows have their call sequence checked as well.
    EXPECT_EQ(b.Calls(), c.calls) << c.name;
    if (!c.ok) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(storageKind(got.error()), c.kind) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
      // A failed result holds no outcome, so the checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << messageOf(got);
    EXPECT_EQ(got->Appended, c.appended) << c.name;
    EXPECT_EQ(got->Converged, c.converged) << c.name;
    EXPECT_EQ(got->Occupant, c.occupant) << c.name;
    EXPECT_EQ(got->Conflict.has_value(), !c.conflict.empty()) << c.name;
    // Refused turns the Conflict into a Status. Without a conflict that Status is a success with
    // an empty message, which is why the same comparison serves rows whose conflict text is empty.
    Status refused = got->Refused();
    EXPECT_EQ(messageOf(refused), c.conflict) << c.name;
    if (got->Conflict) {
      EXPECT_EQ(storageKind(*got->Conflict), c.kind) << c.name;
    }
  }
}

// A divergent key is "corrupt" to a record reader and "conflict" to every
// other read.
TEST(ReadConvergentBytes, DivergenceKindIsTheCallers) {
  // The first two versions agree, so the error has to name "v1" and "v3". Duplicates of equal
  // bytes do not count as divergence.
  ScriptedBackend b;
  b.Put("k", {"v1", "one", false});
  b.Put("k", {"v2", "one", false});
  b.Put("k", {"v3", "two", false});
  // The same stored versions are read twice, and only the kind passed in changes. It must show
  // both in the error's kind and in its text.
  for (const Kind kind : {Kind::kCorrupt, Kind::kConflict}) {
    Result<std::string> got = readConvergentBytes(b, Context(), "k", kind);
    ASSERT_FALSE(got);
    EXPECT_EQ(storageKind(got.error()), backend::KindName(kind));
    EXPECT_EQ(got.error().message(), Sprintf(R"(read-versions "k": %s: immutable versions "v1" and "v3" do not converge)",
                                             backend::KindName(kind)));
  }
  // The caller's kind applies to divergence alone: a key without versions stays absent although
  // conflict was asked for.
  Result<std::string> absent = readConvergentBytes(b, Context(), "nothing", Kind::kConflict);
  EXPECT_EQ(messageOf(absent), R"(read-versions "nothing": absent: key has no versions)");
}

// A bucket answers versions and delete markers in lists of their own; the
// lowest identity being a marker makes the key damaged, not divergent nor
// empty, and nothing is appended onto it.
TEST(AppendConvergent, AnS3KeyWhoseLowestIdentityIsADeleteMarkerIsCorrupt) {
  // Answers by request line: a GET that mentions versions without a version id gets the listing, a
  // GET for v2 gets its bytes, and anything else gets the reply of a stored write. The listing
  // gives v2 before the marker v1, in separate elements, so the marker is found as the lowest
  // identity only if both lists are taken into account.
  testsupport::ScriptedHTTPServer server([](std::size_t, std::string_view head) {
    const std::string line = testsupport::RequestLine(head);
    testsupport::ScriptedAnswer a;
    if (line.starts_with("GET ") && line.find("versions") != std::string::npos &&
        line.find("versionId=") == std::string::npos) {
      a.headers.emplace_back("Content-Type", "application/xml");
      a.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListVersionsResult><IsTruncated>false</IsTruncated>"
               "<Version><Key>a/b</Key><VersionId>v2</VersionId></Version>"
               "<DeleteMarker><Key>a/b</Key><VersionId>v1</VersionId></DeleteMarker></ListVersionsResult>";
    } else if (line.starts_with("GET ") && line.find("versionId=v2") != std::string::npos) {
      a.headers.emplace_back("x-amz-version-id", "v2");
      a.body = "value";
    } else {
      // A write would be stored; none may come.
      a.headers.emplace_back("x-amz-version-id", "v3");
    }
    return a;
  });
  auto s3 = backend::OpenS3(server.base(), "us-east-1", "bucket", "", "AKIDTEST", "test-secret", "");
  ASSERT_TRUE(s3) << messageOf(s3);
  // Run through the real S3 backend, so that its handling of the listing and the marker rule of
  // the convergent read are tested together. The key has to be the one in the scripted listing.
  Result<SlotOutcome> got = appendConvergent(**s3, Context(), "a/b", kId, "value");
  ASSERT_FALSE(got);
  EXPECT_EQ(storageKind(got.error()), "corrupt");
  EXPECT_EQ(got.error().message(), R"(read-versions "a/b": corrupt: version set contains delete marker "v1")");
  // The server would have answered a write as if it had succeeded, so an unwanted append could go
  // unnoticed in the result. The recorded requests are what prove that none was sent.
  for (const std::string& request : server.requests()) {
    EXPECT_TRUE(testsupport::RequestLine(request).starts_with("GET ")) << testsupport::RequestLine(request);
  }
}

// A slot is read in two steps with different error prefixes. Finding the one value the key holds
// fails as "read-versions", with conflict for divergence. Only a value that was found is then held
// to the digest rule, whose failure reads "get" and is corrupt.
TEST(ReadSlot, OccupantMustBeADigest) {
  struct Case {
    std::string name;
    std::vector<Version> versions;
    std::string want;  // the occupant, or the failure
    std::string kind;
  };
  // The rejected occupants each break the rule in one way: three characters instead of 64, 65 with
  // a trailing newline, or the right length in upper case. The newline must show up escaped in the
  // message, hence the doubled backslash. The longest occupant has 8388608 bytes, of which the
  // error quotes 1024 followed by the full length, so a huge stored value cannot blow up the
  // message.
  const std::vector<Case> cases = {
      {"digest", {{"v1", kId, false}, {"v2", kId, false}}, kId, ""},
      {"short", {{"v1", "abc", false}}, R"(get "k": corrupt: slot occupant "abc" is not a full nonzero lowercase SHA-256 digest)", "corrupt"},
      {"line end",
       {{"v1", kId + "\n", false}},
       "get \"k\": corrupt: slot occupant \"" + kId + "\\n\" is not a full nonzero lowercase SHA-256 digest",
       "corrupt"},
      {"upper case",
       {{"v1", std::string(64, 'A'), false}},
       "get \"k\": corrupt: slot occupant \"" + std::string(64, 'A') +
           "\" is not a full nonzero lowercase SHA-256 digest",
       "corrupt"},
      {"divergent",
       {{"v1", kId, false}, {"v2", kOther, false}},
       R"(read-versions "k": conflict: immutable versions "v1" and "v2" do not converge)",
       "conflict"},
      {"absent", {}, R"(read-versions "k": absent: key has no versions)", "absent"},
      // Quoted by its first bytes and its length, not whole.
      {"an occupant at the value bound",
       {{"v1", std::string(8388608, 'x'), false}},
       "get \"k\": corrupt: slot occupant \"" + std::string(1024, 'x') +
           "\"\u2026 (8388608 bytes) is not a full nonzero lowercase SHA-256 digest",
       "corrupt"},
  };
  for (const Case& c : cases) {
    ScriptedBackend b;
    for (const Version& v : c.versions) b.Put("k", v);
    Result<std::string> got = readSlot(b, Context(), "k");
    // An empty kind marks a row that succeeds, and want is then the occupant itself.
    if (c.kind.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << messageOf(got);
      EXPECT_EQ(*got, c.want) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    EXPECT_EQ(storageKind(got.error()), c.kind) << c.name;
    // The digest rule's failure is text, not a cause to find.
    if (c.kind == "corrupt") {
      EXPECT_EQ(got.error().cause()->cause(), nullptr) << c.name;
    }
  }
}

// Unlike readSlot this never fails: a value that is no digest becomes a fixed phrase, so stored
// bytes are not copied into a message. The rejected inputs are 64 zeros, which have the right
// length and alphabet but are ruled out as zero, then 63 characters, a plain word and nothing at
// all.
TEST(OccupantIdentity, OnlyADigestIsNamed) {
  EXPECT_EQ(occupantIdentity(kId), kId);
  EXPECT_EQ(occupantIdentity(std::string(64, '0')), "an unreadable occupant");
  EXPECT_EQ(occupantIdentity(kId.substr(1)), "an unreadable occupant");
  EXPECT_EQ(occupantIdentity("none"), "an unreadable occupant");
  EXPECT_EQ(occupantIdentity(""), "an unreadable occupant");
}

// The record every store test files: its canonical bytes were written out
// by hand and hashed apart from this code (see the fixture).
const std::string kTransitionKey =
    "morvak/v1alpha2/objects/trust-transition/bd/" + fixture::kTransitionId;

// Four backend calls are expected for two puts: read, append and read for the first, then a single
// read for the second, which finds its bytes in place and appends nothing.
TEST(PutRecord, StoresOnceAndConvergesAfter) {
  ScriptedBackend b;
  const Store store(b);
  const TrustTransition record = fixture::genesisTransition();
  PutRecordResult first = store.PutRecord(Context(), &record);
  ASSERT_TRUE(first.outcome) << messageOf(first.outcome);
  EXPECT_EQ(first.kind, "TrustTransition");
  EXPECT_EQ(first.identity, fixture::kTransitionId);
  EXPECT_TRUE(first.outcome->Appended);
  EXPECT_TRUE(first.outcome->Converged);
  EXPECT_EQ(first.outcome->Occupant, fixture::kTransitionId);

  PutRecordResult again = store.PutRecord(Context(), &record);
  ASSERT_TRUE(again.outcome) << messageOf(again.outcome);
  EXPECT_FALSE(again.outcome->Appended);
  EXPECT_TRUE(again.outcome->Converged);
  EXPECT_EQ(again.outcome->Occupant, fixture::kTransitionId);
  // Refused returns a Status, so true here means that nothing was refused.
  EXPECT_TRUE(again.outcome->Refused());
  // Checked before the direct ReadVersions below, which goes to the same backend and is not part
  // of what the two puts did.
  EXPECT_EQ(b.Calls(), (std::vector<std::string>{"read-versions " + kTransitionKey, "append " + kTransitionKey,
                                                 "read-versions " + kTransitionKey,
                                                 "read-versions " + kTransitionKey}));
  auto set = b.ReadVersions(Context(), kTransitionKey);
  ASSERT_TRUE(set);
  ASSERT_EQ(set->Versions.size(), 1u);
  EXPECT_EQ(set->Versions[0].Bytes, EncodeRecord(&record)->bytes);

  Result<std::unique_ptr<Record>> got = store.GetRecord(Context(), "TrustTransition", fixture::kTransitionId);
  ASSERT_TRUE(got) << messageOf(got);
  // GetRecord hands back the base type. The cast gives null if another kind of record was decoded,
  // and the check after it has to stop the test before the pointer is used.
  const auto* back = dynamic_cast<const TrustTransition*>(got->get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(EncodeRecord(back)->bytes, EncodeRecord(&record)->bytes);
}

// A flush that fails after the version was linked leaves the append open,
// not failed: the read-back finds the version and the write converges.
TEST(PutRecord, AFlushFailedAfterPublicationIsSettledByTheReadBack) {
  using testsupport::MemoryStoreFileSystem;
  // Works in two passes. A clean write on one filesystem shows which call, counted from the start
  // of the write, is the last opening of a directory. A second write of the same record on a new
  // filesystem then has exactly that call fail.
  const TrustTransition record = fixture::genesisTransition();
  // The last flush of a clean write: the store root's, after the version
  // was renamed into place.
  std::size_t lastOpen = 0;
  {
    MemoryStoreFileSystem fs;
    auto local = backend::OpenLocal(fs, "/store");
    ASSERT_TRUE(local);
    // Dropping the calls made while opening the store makes the count start at the write. The
    // second pass clears at the same point, so the position found here fits there too.
    fs.ClearCalls();
    ASSERT_TRUE(Store(**local).PutRecord(Context(), &record).outcome);
    const auto calls = fs.Calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // Later matches overwrite earlier ones, leaving the last. Positions count from one, as
      // FailNth expects, so a match at index 4 is stored as 5.
      if (calls[i].op == MemoryStoreFileSystem::Op::kOpenDirectory) lastOpen = i + 1;
    }
    // Guards the assumption that the last directory opened is the store root. Had none been
    // opened, the index would wrap around to a huge number and at would throw rather than let the
    // test go on.
    ASSERT_EQ(calls.at(lastOpen - 1).path, "/store");
  }
  MemoryStoreFileSystem fs;
  auto local = backend::OpenLocal(fs, "/store");
  ASSERT_TRUE(local);
  fs.ClearCalls();
  fs.FailNth(lastOpen, EIO);
  PutRecordResult put = Store(**local).PutRecord(Context(), &record);
  ASSERT_TRUE(put.outcome) << messageOf(put.outcome);
  // The append reported a failure, so it is not credited with the version, although the version is
  // there. This is the filesystem counterpart of the scripted appends that land and then fail.
  EXPECT_FALSE(put.outcome->Appended);
  EXPECT_TRUE(put.outcome->Converged);
  EXPECT_EQ(put.outcome->Occupant, fixture::kTransitionId);
  // One version shows that the write was settled by reading and not by appending a second time.
  EXPECT_EQ((*local)->ReadVersions(Context(), kTransitionKey)->Versions.size(), 1u);
}

// Three points at which a put can stop: the record does not encode, there is no record, or the
// backend refuses the append. In the first two the backend must not be touched.
TEST(PutRecord, Failures) {
  TrustTransition invalid = fixture::genesisTransition();
  invalid.apiVersion = "morvak/v1";
  {
    ScriptedBackend b;
    PutRecordResult got = Store(b).PutRecord(Context(), &invalid);
    EXPECT_EQ(messageOf(got.outcome), messageOf(EncodeRecord(&invalid))) << "invalid";
    // Without this, the comparison above would also pass if both messages were empty.
    EXPECT_FALSE(messageOf(got.outcome).empty()) << "invalid";
    // Kind and identity come out of the encoding, so a record that fails to encode leaves both
    // blank.
    EXPECT_EQ(got.kind, "") << "invalid";
    EXPECT_EQ(got.identity, "") << "invalid";
    EXPECT_TRUE(b.Calls().empty()) << "invalid";
  }
  {
    ScriptedBackend b;
    PutRecordResult got = Store(b).PutRecord(Context(), nullptr);
    EXPECT_EQ(messageOf(got.outcome), "ledger record is absent");
    EXPECT_TRUE(b.Calls().empty()) << "null";
  }
  {
    // The kind and identity come back although the append failed.
    ScriptedBackend b;
    b.ScriptAppend({AppendMode::kFail, Kind::kUnavailable, "disk gone"});
    const TrustTransition record = fixture::genesisTransition();
    PutRecordResult got = Store(b).PutRecord(Context(), &record);
    EXPECT_EQ(messageOf(got.outcome), "append \"" + kTransitionKey + "\": unavailable: disk gone");
    EXPECT_EQ(got.kind, "TrustTransition");
    EXPECT_EQ(got.identity, fixture::kTransitionId);
  }
}

// Another writer's bytes under the record's object key: the write reports
// the divergence in its outcome, a record read says "corrupt".
TEST(PutRecord, DifferingOccupantMakesTheKeyDivergent) {
  // The planted bytes are a single version, so the first read finds no divergence and the put goes
  // on to append. That append creates the conflict, which the read-back then reports. Nothing is
  // overwritten: both versions stay under the key.
  ScriptedBackend b;
  b.Put(kTransitionKey, {"v0", "{}", false});
  const Store store(b);
  const TrustTransition record = fixture::genesisTransition();
  PutRecordResult got = store.PutRecord(Context(), &record);
  ASSERT_TRUE(got.outcome) << messageOf(got.outcome);
  EXPECT_FALSE(got.outcome->Appended);
  EXPECT_FALSE(got.outcome->Converged);
  EXPECT_EQ(got.outcome->Occupant, "divergent version set");
  const std::string conflict =
      "read-versions \"" + kTransitionKey + "\": conflict: immutable versions \"v0\" and \"v000000000001\" do not converge";
  EXPECT_EQ(messageOf(got.outcome->Refused()), conflict);
  ASSERT_TRUE(got.outcome->Conflict);
  EXPECT_EQ(storageKind(*got.outcome->Conflict), "conflict");

  // This put meets the divergence on its first read and appends nothing, so the message still
  // names the same two versions.
  PutRecordResult again = store.PutRecord(Context(), &record);
  ASSERT_TRUE(again.outcome) << messageOf(again.outcome);
  EXPECT_EQ(messageOf(again.outcome->Refused()), conflict) << "a later writer";

  Result<std::unique_ptr<Record>> read = store.GetRecord(Context(), "TrustTransition", fixture::kTransitionId);
  ASSERT_FALSE(read);
  EXPECT_EQ(storageKind(read.error()), "corrupt");
  EXPECT_EQ(read.error().message(), "read-versions \"" + kTransitionKey +
                                        "\": corrupt: immutable versions \"v0\" and \"v000000000001\" do not converge");
  // The same key read as a slot says conflict where the record reader said corrupt: the kind
  // follows from who reads, not from what is stored.
  Result<std::string> slot = readSlot(b, Context(), kTransitionKey);
  ASSERT_FALSE(slot);
  EXPECT_EQ(storageKind(slot.error()), "conflict");
}

// A read must not trust a key just because bytes are found there. The stored bytes have to decode
// as a canonical record, and the kind and identity of that record have to equal the ones asked
// for.
TEST(GetRecord, ProvesWhatTheKeySays) {
  const TrustTransition record = fixture::genesisTransition();
  const std::string bytes = EncodeRecord(&record)->bytes;
  TrustTransition other = record;
  // Changing one field gives a record that still encodes but has another identity, which is what
  // the mismatch row needs: valid bytes under the wrong key.
  other.spec.newEpoch = std::string(64, 'c');
  const EncodedRecord otherBytes = EncodeRecord(&other).value();
  const std::string bundleKey = "morvak/v1alpha2/objects/trust-bundle/bd/" + fixture::kTransitionId;
  struct Case {
    std::string name;
    std::string kind;
    std::string identity;
    std::string key;  // where the bytes are put, "" for nowhere
    std::vector<Version> versions;
    std::string error;
    std::string errorKind;
  };
  // The failures come from three stages. A bad kind or identity fails while the key is built and
  // has no storage kind. An absent key or a delete marker fails in "read-versions". Bytes that are
  // not canonical, or that belong to another record, fail in "get" as corrupt. One added newline
  // is enough to make the bytes not canonical.
  const std::vector<Case> cases = {
      {"absent", "TrustTransition", fixture::kTransitionId, "", {},
       "read-versions \"" + kTransitionKey + "\": absent: key has no versions", "absent"},
      {"bytes of another record",
       "TrustTransition",
       fixture::kTransitionId,
       kTransitionKey,
       {{"v1", otherBytes.bytes, false}},
       "get \"" + kTransitionKey + "\": corrupt: stored object is TrustTransition/" + otherBytes.identity +
           ", not TrustTransition/" + fixture::kTransitionId,
       "corrupt"},
      {"record of another kind",
       "TrustBundle",
       fixture::kTransitionId,
       bundleKey,
       {{"v1", bytes, false}},
       "get \"" + bundleKey + "\": corrupt: stored object is TrustTransition/" + fixture::kTransitionId +
           ", not TrustBundle/" + fixture::kTransitionId,
       "corrupt"},
      {"not canonical",
       "TrustTransition",
       fixture::kTransitionId,
       kTransitionKey,
       {{"v1", bytes + "\n", false}},
       "get \"" + kTransitionKey + "\": corrupt: " + messageOf(DecodeRecord(bytes + "\n")),
       "corrupt"},
      {"delete marker",
       "TrustTransition",
       fixture::kTransitionId,
       kTransitionKey,
       {{"v1", bytes, false}, {"v2", "", true}},
       "read-versions \"" + kTransitionKey + "\": corrupt: version set contains delete marker \"v2\"",
       "corrupt"},
      {"identity not a digest", "TrustTransition", "abc", "", {},
       messageOf(ObjectKey(RecordRef{"TrustTransition", "abc"})), ""},
      {"kind outside the registry", "Nothing", fixture::kTransitionId, "", {},
       messageOf(ObjectKey(RecordRef{"Nothing", fixture::kTransitionId})), ""},
  };
  for (const Case& c : cases) {
    ScriptedBackend b;
    for (const Version& v : c.versions) b.Put(c.key, v);
    Result<std::unique_ptr<Record>> got = Store(b).GetRecord(Context(), c.kind, c.identity);
    ASSERT_FALSE(got) << c.name;
    // Several expected texts are taken from other calls at run time. An empty one would mean that
    // the call had not failed as the row assumes.
    EXPECT_FALSE(c.error.empty()) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    EXPECT_EQ(storageKind(got.error()), c.errorKind) << c.name;
    // The prefix leaves out the delete marker row, which is corrupt as well but fails in
    // "read-versions" and not in decoding.
    if (c.errorKind == "corrupt" && got.error().message().starts_with("get ")) {
      // A decode failure is kept as text only.
      EXPECT_EQ(got.error().cause()->cause(), nullptr) << c.name;
    }
    // For rows that store nothing, the call count tells two cases apart: an absent key costs one
    // read, while a reference that yields no key must fail before any.
    if (c.key.empty()) {
      EXPECT_EQ(b.Calls().size(), c.errorKind == "absent" ? 1u : 0u) << c.name;
    }
  }
}

// Attestations signed by keys from fixed seeds; the store never checks the
// signature, so any well-formed one would do.
const std::string kWriterEpoch = std::string(63, 'e') + "1";

// Only the term varies between calls. Record, role, epoch and signing key stay the same, so two
// results with different terms compete for one attestation key.
Attestation controllerAttestation(std::int64_t term) {
  return fixture::attest(fixture::kTransitionRef, "controller", kWriterEpoch, 7, term);
}

// The term is not part of the key, so a reader who expects a certain term must have it compared
// with the stored attestation. With term 3 stored, no term or 3 succeeds, while 1 is reported as
// corrupt, with the same message as an attestation for another record.
TEST(GetAttestation, TermsAndMismatches) {
  ScriptedBackend b;
  const Store store(b);
  const Attestation stored = controllerAttestation(3);
  Result<SlotOutcome> put = store.PutAttestation(Context(), stored);
  ASSERT_TRUE(put) << messageOf(put);
  EXPECT_TRUE(put->Appended);
  EXPECT_EQ(put->Occupant, fixture::kTransitionId);
  const std::string key = AttestationKey(fixture::kTransitionRef, "controller", kWriterEpoch).value();
  // The path holds kind, identity, role and epoch, but no term. That is why the put of term 4 at
  // the end of this test lands on the key that already holds term 3.
  EXPECT_EQ(key, "morvak/v1alpha2/attestations/trust-transition/bd/" + fixture::kTransitionId + "/controller/" + kWriterEpoch);

  auto get = [&](std::vector<std::int64_t> terms) {
    return store.GetAttestation(Context(), "TrustTransition", fixture::kTransitionId, "controller", kWriterEpoch, terms);
  };
  Result<Attestation> any = get({});
  ASSERT_TRUE(any) << messageOf(any);
  EXPECT_EQ(EncodeAttestation(*any).value(), EncodeAttestation(stored).value());
  EXPECT_TRUE(get({3})) << "equal term";
  const std::string mismatch = "read-versions \"" + key + "\": corrupt: stored attestation does not match the slot it occupies";
  EXPECT_EQ(messageOf(get({1})), mismatch) << "other term";
  EXPECT_EQ(storageKind(get({1}).error()), "corrupt");

  // Taken so that the two argument errors below can be shown to come before any read.
  const std::size_t before = b.Calls().size();
  // Refused by number, not by value: two equal terms are still two.
  EXPECT_EQ(messageOf(get({3, 3})), "attestation accepts at most one controller term") << "two terms";
  EXPECT_EQ(messageOf(store.GetAttestation(Context(), "TrustTransition", fixture::kTransitionId, "planner", kWriterEpoch,
                                           {3})),
            messageOf(attestationControllerTerm("planner", {3})))
      << "term for another role";
  EXPECT_EQ(b.Calls().size(), before) << "nothing read before the terms pass";

  // An attestation for another record put under this key.
  const Attestation elsewhere = fixture::attest({"TrustTransition", kOther}, "controller", kWriterEpoch, 7, 3);
  // The bytes decode as an attestation, but for another identity. Only comparing its content with
  // the key it was read from can reveal that.
  ScriptedBackend moved;
  moved.Put(key, {"v1", EncodeAttestation(elsewhere).value(), false});
  EXPECT_EQ(messageOf(Store(moved).GetAttestation(Context(), "TrustTransition", fixture::kTransitionId, "controller",
                                                   kWriterEpoch)),
            mismatch)
      << "another payload";

  ScriptedBackend garbled;
  garbled.Put(key, {"v1", "{", false});
  Result<Attestation> bad =
      Store(garbled).GetAttestation(Context(), "TrustTransition", fixture::kTransitionId, "controller", kWriterEpoch);
  ASSERT_FALSE(bad);
  EXPECT_EQ(storageKind(bad.error()), "corrupt");
  EXPECT_EQ(bad.error().message(), "read-versions \"" + key + "\": corrupt: " + messageOf(DecodeAttestation("{")));
  EXPECT_EQ(bad.error().cause()->cause(), nullptr) << "decode failure kept as text";

  // A second, different attestation makes the key divergent for good.
  Result<SlotOutcome> second = store.PutAttestation(Context(), controllerAttestation(4));
  // The put itself succeeds and carries the refusal in its outcome, as a record's put does. Its
  // version was appended all the same, so from here on even a read without a term fails.
  ASSERT_TRUE(second) << messageOf(second);
  EXPECT_EQ(second->Occupant, "divergent version set");
  EXPECT_EQ(storageKind(second->Refused().error()), "conflict");
  Result<Attestation> divergent = get({});
  ASSERT_FALSE(divergent);
  EXPECT_EQ(storageKind(divergent.error()), "conflict");
}

// Checks run in a fixed order: a signer must be given, the verifier must have an active epoch, and
// then the signer's epoch must equal it. A default Verifier has no active epoch.
TEST(BindSigner, Failures) {
  const fixture::SeedTrust trust({"controller"});
  const Verifier verifier = NewVerifier(trust.bundle).value();
  ScriptedBackend b;
  const Store store(b);

  EXPECT_EQ(messageOf(store.BindSigner(nullptr, verifier)), "binding a store's writer rule requires a signer");

  fixture::SeedSigner signer = trust.activeSigner();
  EXPECT_EQ(messageOf(store.BindSigner(&signer, Verifier())),
            "binding a store's writer rule requires a verifier with an active trust epoch");
  // Counts how often the signer was asked for its epoch. Zero shows that an unusable verifier ends
  // the binding before the signer is involved.
  EXPECT_EQ(signer.epochCalls(), 0) << "the signer is not asked before the verifier";

  fixture::SeedSigner retained = trust.retainedSigner();
  EXPECT_EQ(messageOf(store.BindSigner(&retained, verifier)),
            "signer epoch " + trust.retained.epoch + " does not match the verifier's active epoch " + trust.active.epoch);

  // Binding returns a new Store over the same backend, and the original keeps taking unbound
  // writes. It neither signs nor reads or writes storage.
  Result<Store> bound = store.BindSigner(&signer, verifier);
  ASSERT_TRUE(bound) << messageOf(bound);
  ASSERT_NE(bound->writer(), nullptr);
  EXPECT_EQ(bound->writer()->ActiveEpoch(), trust.active.epoch);
  EXPECT_EQ(store.writer(), nullptr) << "the store bound from is unchanged";
  EXPECT_EQ(&bound->backend(), &b);
  EXPECT_EQ(signer.signCalls(), 0);
  EXPECT_TRUE(b.Calls().empty());
}

// A bound store refuses, before any write, what its active epoch did not
// sign; an unbound one takes the same attestations.
TEST(WriterRule, RefusesWhatTheActiveEpochDidNotSign) {
  const fixture::SeedTrust trust({"controller"});
  const Verifier verifier = NewVerifier(trust.bundle).value();
  fixture::SeedSigner signer = trust.activeSigner();
  const RecordRef payload = fixture::kTransitionRef;

  // Properly made by its signer, but under the retained epoch. A bound store takes the active
  // epoch only, so this one is refused for its epoch and not for its key.
  const Attestation fromRetained = trust.retainedSigner().Sign(payload, "controller").value();
  // The active epoch named, signed by a key it does not hold for the role.
  const Attestation unknownKey = fixture::attest(payload, "controller", trust.active.epoch,
                                                 fixture::SeedTrust::retainedSeed("controller"), 1);
  // The active key of another role.
  const Attestation otherRole = fixture::attest(payload, "planner", trust.active.epoch,
                                                fixture::SeedTrust::activeSeed("observer"),
                                                fixture::keyFromSeed(fixture::SeedTrust::activeSeed("observer"), "").keyId);
  struct Case {
    std::string name;
    Attestation attestation;
    std::string error;
  };
  // The epoch is compared first, then the key id is looked up among the active keys of the named
  // role. The last row uses a key that is active for observer, so its refusal shows that the
  // lookup goes by role and not over the whole epoch.
  const std::vector<Case> cases = {
      {"retained epoch", fromRetained,
       "attestation epoch " + trust.retained.epoch + " is not the active trust epoch " + trust.active.epoch},
      {"key the active epoch does not hold", unknownKey,
       "role \"controller\" has no active key " + unknownKey.spec.keyId + " in the active trust epoch"},
      {"key of another role", otherRole,
       "role \"planner\" has no active key " + otherRole.spec.keyId + " in the active trust epoch"},
  };
  for (const Case& c : cases) {
    ScriptedBackend b;
    const Store bound = Store(b).BindSigner(&signer, verifier).value();
    Result<SlotOutcome> refused = bound.PutAttestation(Context(), c.attestation);
    EXPECT_EQ(messageOf(refused), c.error) << c.name;
    // A refusal by the writer rule is not a storage failure and has no storage kind. The condition
    // keeps error from being called on a success, which the message check above has already
    // reported.
    if (!refused) {
      EXPECT_EQ(storageKind(refused.error()), "") << c.name;
    }
    EXPECT_TRUE(b.Calls().empty()) << c.name;

    // Written to the same backend that the bound store was given. Appended being true confirms
    // that the refused put had left nothing under the key.
    Result<SlotOutcome> unbound = Store(b).PutAttestation(Context(), c.attestation);
    ASSERT_TRUE(unbound) << c.name << ": " << messageOf(unbound);
    EXPECT_TRUE(unbound->Appended) << c.name;
    EXPECT_TRUE(unbound->Converged) << c.name;
  }

  // The active key passes, and the signature is not what the rule checks.
  ScriptedBackend b;
  const Store bound = Store(b).BindSigner(&signer, verifier).value();
  Attestation good = signer.Sign(payload, "controller").value();
  EXPECT_EQ(good.spec.controllerTerm, 1);
  EXPECT_EQ(verifier.VerifyAttestation(payload, good).has_value(), true);
  Result<SlotOutcome> put = bound.PutAttestation(Context(), good);
  ASSERT_TRUE(put) << messageOf(put);
  EXPECT_TRUE(put->Appended);
  Attestation forged = good;
  // A different payload identity also means a different key, so this put cannot collide with the
  // good attestation stored just before.
  forged.spec.payload.identity = kOther;  // the signature no longer covers it
  EXPECT_FALSE(verifier.VerifyAttestation(forged.spec.payload, forged).has_value());
  // Verification fails above, yet the put converges: the epoch and key id are still those of the
  // active controller key, and that is all the writer rule asks. Proving the signature is the
  // Verifier's part.
  Result<SlotOutcome> stored = bound.PutAttestation(Context(), forged);
  ASSERT_TRUE(stored) << messageOf(stored);
  EXPECT_TRUE(stored->Converged);
}

// Takes kind, identity and bytes from the caller instead of encoding a record. Given the real
// encoding it must use the same key and the same bytes as PutRecord, which the second put shows by
// finding nothing left to append.
TEST(PutEncodedRecord, FilesTheGivenEncodingAsPutRecordWould) {
  ScriptedBackend b;
  const Store store(b);
  const TrustTransition record = fixture::genesisTransition();
  const std::string bytes = EncodeRecord(&record)->bytes;
  PutRecordResult first = store.PutEncodedRecord(Context(), "TrustTransition", fixture::kTransitionId, bytes);
  ASSERT_TRUE(first.outcome) << messageOf(first.outcome);
  EXPECT_EQ(first.kind, "TrustTransition");
  EXPECT_EQ(first.identity, fixture::kTransitionId);
  EXPECT_TRUE(first.outcome->Appended);
  EXPECT_TRUE(first.outcome->Converged);
  // The record itself, put afterwards, finds its bytes already there.
  PutRecordResult again = store.PutRecord(Context(), &record);
  ASSERT_TRUE(again.outcome) << messageOf(again.outcome);
  EXPECT_FALSE(again.outcome->Appended);
  EXPECT_TRUE(again.outcome->Converged);
  EXPECT_EQ(b.Calls(), (std::vector<std::string>{"read-versions " + kTransitionKey, "append " + kTransitionKey,
                                                 "read-versions " + kTransitionKey,
                                                 "read-versions " + kTransitionKey}));
  // Reading the record back decodes the bytes and compares them with the key, so it also confirms
  // that the given kind and identity were the right ones.
  Result<std::unique_ptr<Record>> got = store.GetRecord(Context(), "TrustTransition", fixture::kTransitionId);
  ASSERT_TRUE(got) << messageOf(got);

  // A kind without a key refuses before the backend is asked.
  PutRecordResult bad = store.PutEncodedRecord(Context(), "NoSuchKind", fixture::kTransitionId, bytes);
  EXPECT_EQ(messageOf(bad.outcome),
            "object reference.kind \"NoSuchKind\" is unsupported" + testsupport::kAcceptedRecordKinds);
  // Four calls from the two puts and one from GetRecord make five, so the refused kind added none.
  EXPECT_EQ(b.Calls().size(), 5u);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
