/*
 * Drives the S3 backend through its real client, first against scripted HTTP servers and then
 * against a radosgw peer. In the scripted half small builders make answers and listing pages,
 * Bucket strings them into a stateful script, and the cases compare the kind, the message and the
 * number of requests the server saw. Time is mostly a settable clock that a visitor or a helper
 * thread moves, so deadlines of minutes pass without waiting. The fixture at the end opens
 * backends on shared buckets, each under its own prefix, to check credentials, versioning, delete
 * markers, paging and parallel writers.
 */
#include "delivery/backend/s3.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/s3_client.h"
#include "testsupport/messages.h"
#include "testsupport/registry_peer.h"
#include "testsupport/s3_peers.h"
#include "testsupport/scripted_http_server.h"
#include "testsupport/settable_clock.h"

namespace morvak::delivery::backend {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;
using testsupport::ScriptedAnswer;
using testsupport::ScriptedHTTPServer;

// A success gives kNone, but so does a failure that carries no kind, such as those of OpenS3. A
// case that expects kNone therefore has to check the result itself as well.
template <class T>
Kind KindOf(const Result<T>& r) {
  return r ? Kind::kNone : ClassOf(r.error());
}

// The client's own limits unless a case is about a limit: far above what
// any request here needs. A key's read is timed on a clock that never moves
// unless the case gives its own: a listing of thousands of pages may take
// minutes of real time on a loaded machine, and only the cases about that
// deadline should meet it.
std::unique_ptr<S3> Open(const std::string& endpoint, const std::string& prefix = "", S3Limits limits = {}) {
  // The backend keeps a reference to its clock, not a copy, so this one is static: it has to
  // outlive each backend returned from here.
  static const testsupport::SettableClock still;
  if (limits.clock == nullptr) limits.clock = &still;
  auto s3 = OpenS3(endpoint, "us-east-1", "bucket", prefix, "AKIDTEST", "test-secret", "", limits);
  // EXPECT and not ASSERT, as a fatal assertion can only stand in a function returning void.
  EXPECT_TRUE(s3) << messageOf(s3);
  return s3 ? *std::move(s3) : nullptr;
}

// Content-Type goes in after the caller's headers, so it is the last one; Body relies on that to
// take it off again.
ScriptedAnswer Xml(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedAnswer a;
  a.status = status;
  a.reason = "Status";
  a.headers = std::move(headers);
  a.headers.emplace_back("Content-Type", "application/xml");
  a.body = std::move(body);
  return a;
}

// The code is what the client may read from the document; the fixed message text shows up again in
// the expected 501 message of ClassifiesEveryAnswerAndFailure.
ScriptedAnswer ErrorAnswer(int status, const std::string& code) {
  return Xml(status, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code +
                         "</Code><Message>said the service</Message></Error>");
}

// The answer to a successful PUT: no body, the new version's identity in a header. Passing "" or
// "null" gives the identities that Append must refuse.
ScriptedAnswer Stored(std::string id) { return Xml(200, "", {{"x-amz-version-id", std::move(id)}}); }

// One listed entry. Whether it is a version or a delete marker depends on which argument of Page
// it stands in. Both texts go into the XML unescaped, so they must hold no markup characters.
struct Entry {
  std::string key;
  std::string id;
};

// One page of a version listing; tail carries IsTruncated and the markers.
std::string Page(const std::vector<Entry>& versions, const std::vector<Entry>& markers = {},
                 const std::string& tail = "<IsTruncated>false</IsTruncated>") {
  // The tail stands ahead of the entries, and versions ahead of delete markers whatever their
  // identities are, so a test that needs a certain order of versions gets it from the order of its
  // vector.
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListVersionsResult xmlns=\"http://s3.amazonaws.com/doc/"
                    "2006-03-01/\"><Name>bucket</Name>" + tail;
  for (const Entry& e : versions) xml += "<Version><Key>" + e.key + "</Key><VersionId>" + e.id + "</VersionId></Version>";
  for (const Entry& e : markers) {
    xml += "<DeleteMarker><Key>" + e.key + "</Key><VersionId>" + e.id + "</VersionId></DeleteMarker>";
  }
  return xml + "</ListVersionsResult>";
}

// Writes both markers, even when empty. A case that needs one of them left out spells its tail by
// hand.
std::string Truncated(const std::string& key_marker, const std::string& version_marker) {
  return "<IsTruncated>true</IsTruncated><NextKeyMarker>" + key_marker + "</NextKeyMarker><NextVersionIdMarker>" +
         version_marker + "</NextVersionIdMarker>";
}

// A bucket as a script: listing requests get the pages in turn, version
// reads the answer stored under their versionId.
testsupport::Script Bucket(std::vector<std::string> pages, std::map<std::string, ScriptedAnswer> objects) {
  // The script owns its pages and counts the listings itself. The request index it is handed is
  // ignored, because version reads come between two listing requests and would throw the count
  // off. Being used up as it goes, a script serves one sequence of reads; a second read needs a
  // new Bucket or its pages listed twice.
  return [pages = std::move(pages), objects = std::move(objects), next = std::size_t{0}](
             std::size_t, std::string_view head) mutable {
    const std::string line = testsupport::RequestLine(head);
    // Version reads carry "versionId=", which does not contain "versions=", so the two kinds of
    // request cannot be mixed up.
    if (line.find("versions=") != std::string::npos) {
      // A backend that asks for a page too many gets a 500 and ends as "unavailable", which no
      // case on this script takes for a success.
      if (next >= pages.size()) return ErrorAnswer(500, "InternalError");
      return Xml(200, pages[next++]);
    }
    const auto at = line.find("versionId=");
    if (at != std::string::npos) {
      // Ten is the length of "versionId=", and the identity ends at the space before the protocol:
      // "GET /bucket/a/b?versionId=v1 HTTP/1.1" gives "v1". Nothing is decoded, so an identity
      // with reserved characters must be stored in the map in its percent-encoded form.
      const std::string id = line.substr(at + 10, line.find(' ', at) - at - 10);
      if (const auto it = objects.find(id); it != objects.end()) return it->second;
    }
    // A version that is listed but has no stored answer ends here, which is how a case makes a
    // version disappear between its listing and its read.
    return ErrorAnswer(404, "NoSuchKey");
  };
}

ScriptedAnswer Body(const std::string& id, std::string bytes) {
  ScriptedAnswer a = Xml(200, std::move(bytes), {{"x-amz-version-id", id}});
  // Drops the Content-Type that Xml put last, leaving the version header alone on an object's raw
  // bytes.
  a.headers.pop_back();
  return a;
}

TEST(S3Backend, OpenRefusesWithoutEndpointRegionOrBucketAndBadPrefixes) {
  struct Case {
    std::string name, endpoint, region, bucket, prefix, message;
  };
  // Each row breaks one argument only. OpenS3 looks for empty arguments first, then checks the
  // prefix, and leaves the endpoint's form to the client's constructor, so the messages come from
  // three different places.
  const std::vector<Case> cases = {
      {"no endpoint", "", "r", "b", "", "s3 backend requires an endpoint, region, and bucket"},
      {"no region", "http://127.0.0.1:1", "", "b", "", "s3 backend requires an endpoint, region, and bucket"},
      {"no bucket", "http://127.0.0.1:1", "r", "", "", "s3 backend requires an endpoint, region, and bucket"},
      {"prefix with two trailing slashes", "http://127.0.0.1:1", "r", "b", "p//",
       "backend prefix \"p//\" is not a bounded key prefix"},
      {"prefix with a capital", "http://127.0.0.1:1", "r", "b", "P", "backend prefix \"P\" is not a bounded key prefix"},
      {"lone slash", "http://127.0.0.1:1", "r", "b", "/", "backend prefix \"/\" is not a bounded key prefix"},
      {"endpoint not http", "ftp://127.0.0.1:1", "r", "b", "",
       "s3 endpoint \"ftp://127.0.0.1:1\" is not an http or https URL with a host and nothing after its path"},
  };
  for (const Case& c : cases) {
    auto s3 = OpenS3(c.endpoint, c.region, c.bucket, c.prefix, "a", "s", "");
    ASSERT_FALSE(s3) << c.name;
    // Refusals at opening are plain failures without a kind: no operation on a key has begun that
    // could be classified.
    EXPECT_EQ(ClassOf(s3.error()), Kind::kNone) << c.name;
    EXPECT_EQ(s3.error().message(), c.message) << c.name;
  }
  // Opening contacts nothing: no server listens here.
  EXPECT_TRUE(OpenS3("http://127.0.0.1:1", "r", "b", "p/", "a", "s", ""));
}

TEST(S3Backend, ObjectNamesKeepThePrefixAsPassed) {
  ScriptedHTTPServer server(Stored("v1"));
  struct Case {
    std::string prefix, object, line;
  };
  // object() puts in one slash of its own and leaves the prefix as it is, so "p/" gives "p//a/b".
  // Trimming it would move the keys of a store already written under such a prefix to other names.
  const std::vector<Case> cases = {{"", "a/b", "PUT /bucket/a/b HTTP/1.1"},
                                   {"p", "p/a/b", "PUT /bucket/p/a/b HTTP/1.1"},
                                   {"p/", "p//a/b", "PUT /bucket/p//a/b HTTP/1.1"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto s3 = Open(server.base(), cases[i].prefix);
    EXPECT_EQ(s3->object("a/b"), cases[i].object) << cases[i].prefix;
    auto id = s3->Append(Context(), "a/b", "x");
    ASSERT_TRUE(id) << cases[i].prefix << ": " << messageOf(id);
    EXPECT_EQ(*id, "v1");
    // Each round sends exactly one PUT to the shared server, so request i belongs to case i.
    EXPECT_EQ(testsupport::RequestLine(server.requests().at(i)), cases[i].line) << cases[i].prefix;
  }
}

// Every answer of the service, by status and code, through the whole
// client; and the failures with no answer.
TEST(S3Backend, ClassifiesEveryAnswerAndFailure) {
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    Kind kind;
  };
  // A redirect is judged by its own status: 301 is below 400, so statusKind gives "ambiguous". The
  // Location is there to be ignored.
  ScriptedAnswer redirect = ErrorAnswer(301, "PermanentRedirect");
  redirect.headers.emplace_back("Location", "http://127.0.0.1:1/elsewhere");
  ScriptedAnswer garbage;
  garbage.raw = "not an answer\r\n\r\n";
  // The head promises 10 bytes and a version identity, but only the 3 bytes "abc" follow. Despite
  // the 200 the append must not report success.
  ScriptedAnswer cut;
  cut.raw = "HTTP/1.1 200 OK\r\nx-amz-version-id: v1\r\nContent-Length: 10\r\n\r\nabc";
  ScriptedAnswer reset;
  reset.reset = true;
  // Copied from the cut answer, so the connection is reset after the head and part of the body,
  // unlike the plain reset above, which has no answer at all.
  ScriptedAnswer reset_after_head = cut;
  reset_after_head.reset = true;
  // Where an answer has a status, the status decides and the code in the document does not matter:
  // 599 is "unavailable" though its document cannot be parsed, and 404 is "absent" with no
  // document at all. The rows without a usable answer fall through classify to "ambiguous", since
  // the append may or may not have taken effect.
  const std::vector<Case> cases = {
      {"400 with an unnamed code", ErrorAnswer(400, "InvalidArgument"), Kind::kInvalid},
      {"401", ErrorAnswer(401, "Unauthorized"), Kind::kUnauthorized},
      {"403 SignatureDoesNotMatch", ErrorAnswer(403, "SignatureDoesNotMatch"), Kind::kUnauthorized},
      {"404 NoSuchBucket", ErrorAnswer(404, "NoSuchBucket"), Kind::kAbsent},
      {"404 without a document", Xml(404, ""), Kind::kAbsent},
      {"408", ErrorAnswer(408, "RequestTimeout"), Kind::kTimeout},
      {"409", ErrorAnswer(409, "OperationAborted"), Kind::kInvalid},
      {"429", ErrorAnswer(429, "SlowDown"), Kind::kUnavailable},
      {"500", ErrorAnswer(500, "InternalError"), Kind::kUnavailable},
      {"501 NotImplemented by status", ErrorAnswer(501, "NotImplemented"), Kind::kUnavailable},
      {"503", ErrorAnswer(503, "ServiceUnavailable"), Kind::kUnavailable},
      {"504", ErrorAnswer(504, "GatewayTimeout"), Kind::kTimeout},
      {"505", ErrorAnswer(505, "HTTPVersionNotSupported"), Kind::kUnavailable},
      {"599 with a malformed document", Xml(599, "<Error><Code>"), Kind::kUnavailable},
      {"301 is an answer, not followed", redirect, Kind::kAmbiguous},
      {"not HTTP at all", garbage, Kind::kAmbiguous},
      {"answer cut inside its body", cut, Kind::kAmbiguous},
      {"connection reset before any answer", reset, Kind::kAmbiguous},
      {"connection reset inside the body", reset_after_head, Kind::kAmbiguous},
  };
  for (const Case& c : cases) {
    // A new server for each case, so that the request count below is this case's alone.
    ScriptedHTTPServer server(c.answer);
    auto s3 = Open(server.base());
    const auto got = s3->Append(Context(), "k", "value");
    EXPECT_EQ(KindOf(got), c.kind) << c.name << ": " << messageOf(got);
    // Exactly one attempt, never a redirect followed.
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
    if (!got) {
      EXPECT_TRUE(got.error().message().starts_with("append \"k\": ")) << c.name << ": " << messageOf(got);
    }
  }
  // A 501 decided by its status keeps the client's message, unwrapped.
  ScriptedHTTPServer not_implemented(ErrorAnswer(501, "NotImplemented"));
  const auto got = Open(not_implemented.base())->Append(Context(), "k", "v");
  EXPECT_EQ(messageOf(got), "append \"k\": unavailable: PUT /bucket/k: status 501 NotImplemented: \"said the service\"");
}

TEST(S3Backend, NoAnswerAtAllIsAmbiguousAndStallsEndAtTheTimeLimit) {
  // Refused: nothing listens on a port that was free a moment ago.
  auto refused = Open("http://127.0.0.1:" + std::to_string(testsupport::FreePort()));
  // A refused connection has no deadline, cancellation, status or service code in it, so it
  // reaches the last line of classify, for an append and a read alike.
  EXPECT_EQ(KindOf(refused->Append(Context(), "k", "v")), Kind::kAmbiguous);
  EXPECT_EQ(KindOf(refused->ReadVersions(Context(), "k")), Kind::kAmbiguous);

  const std::vector<std::pair<std::string, ScriptedAnswer::Stall>> stalls = {
      {"before the head", ScriptedAnswer::Stall::kBeforeHead}, {"inside the body", ScriptedAnswer::Stall::kInsideBody}};
  for (const auto& [name, stall] : stalls) {
    ScriptedAnswer a = Xml(200, "0123456789", {{"x-amz-version-id", "v1"}});
    a.stall = stall;
    ScriptedHTTPServer server(a);
    // The limits are given by position: 2 seconds to connect and 300 milliseconds for the request.
    // The key read's limit keeps its default and plays no part in an append.
    auto s3 = Open(server.base(), "", {std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});
    const auto begun = std::chrono::steady_clock::now();
    const auto got = s3->Append(Context(), "k", "v");
    ASSERT_FALSE(got) << name;
    // The scripted status is 200, so "timeout" can only come from the deadline test in classify
    // and not from a 408 or 504.
    EXPECT_EQ(KindOf(got), Kind::kTimeout) << name << ": " << messageOf(got);
    // The case's limit ended it, not the client's own of two minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60)) << name;
  }
}

TEST(S3Backend, ContextEndsARequestUnderWay) {
  for (const bool cancel : {true, false}) {
    // The server holds back its answer, so what ends the request early is the context and not a
    // reply.
    ScriptedAnswer a = Stored("v1");
    a.stall = ScriptedAnswer::Stall::kBeforeHead;
    ScriptedHTTPServer server(a);
    auto s3 = Open(server.base());
    testsupport::SettableClock clock;
    const Context base;
    // The deadline is one hour on a clock the test moves by hand; advancing it two hours makes the
    // deadline pass at once. The other round has no deadline and can only be cancelled.
    const Context ctx = cancel ? base : Context::WithDeadline(clock, clock.Now() + std::chrono::hours(1));
    // Once the request is under way: the server saw it.
    std::thread canceller([&] {
      if (!server.WaitForRequests(1)) return;
      if (cancel) {
        ctx.Cancel();
      } else {
        clock.Advance(std::chrono::hours(2));
      }
    });
    const auto got = s3->Append(ctx, "k", "v");
    // Joined before anything is checked: the thread holds references to the context, the clock and
    // the server, and destroying a thread that is still joinable ends the process.
    canceller.join();
    // The two ends of a context stay apart: a cancellation is "unavailable", a passed deadline
    // "timeout".
    EXPECT_EQ(KindOf(got), cancel ? Kind::kUnavailable : Kind::kTimeout) << cancel << ": " << messageOf(got);
  }
}

TEST(S3Backend, ClassifyOrderAndServiceCodes) {
  using morvak::Error;
  // These failures are built by hand with the domains classify looks for, so that its order can be
  // tested with combinations a server would hardly produce.
  const Error deadline = morvak::Errorf("context deadline exceeded").WithKind(kContextDomain, kDeadlineExceeded);
  const Error cancelled = morvak::Errorf("context canceled").WithKind(kContextDomain, kCancelled);
  // Puts a second failure beneath the status as its cause. classify has to find that one through
  // the chain, not just look at the outermost error.
  auto status = [](int s, std::optional<Error> below = std::nullopt) {
    Error e = Error("answered " + std::to_string(s)).WithKind(s3::kStatusDomain, std::to_string(s));
    return below ? std::move(e).WithCause(*below) : e;
  };
  auto code = [](const std::string& c) { return Error(c).WithKind(s3::kCodeDomain, c); };
  const Error missing = Error("NoSuchKey").WithKind(s3::kMissingDomain, "NoSuchKey");
  struct Case {
    std::string name;
    Error failure;
    Kind kind;
  };
  // The first four rows hold the order of the tests. A 503 alone would be "unavailable", but the
  // deadline beneath it is asked first and gives "timeout"; a 400 alone would be "invalid", but
  // the typed NoSuchKey makes it "absent"; a 500 above AccessDenied stays "unavailable", because
  // the status goes before the code. The later rows carry no status and so reach the comparison of
  // codes or the final "ambiguous".
  const std::vector<Case> cases = {
      {"deadline beneath a 503", status(503, deadline), Kind::kTimeout},
      {"cancellation beneath a 404", status(404, cancelled), Kind::kUnavailable},
      {"typed NoSuchKey beneath a 400", status(400, missing), Kind::kAbsent},
      {"status before code", status(500, code("AccessDenied")), Kind::kUnavailable},
      {"code 404", code("404"), Kind::kAbsent},
      {"code NotFound", code("NotFound"), Kind::kAbsent},
      {"code NoSuchKey", code("NoSuchKey"), Kind::kAbsent},
      {"code SlowDown", code("SlowDown"), Kind::kUnavailable},
      {"code InternalError", code("InternalError"), Kind::kUnavailable},
      {"code ServiceUnavailable", code("ServiceUnavailable"), Kind::kUnavailable},
      {"code NotImplemented", code("NotImplemented"), Kind::kUnavailable},
      {"code AccessDenied", code("AccessDenied"), Kind::kUnauthorized},
      {"code InvalidAccessKeyId", code("InvalidAccessKeyId"), Kind::kUnauthorized},
      {"code SignatureDoesNotMatch", code("SignatureDoesNotMatch"), Kind::kUnauthorized},
      {"another code", code("BucketAlreadyExists"), Kind::kAmbiguous},
      {"nothing known", Error("connection reset by peer"), Kind::kAmbiguous},
  };
  for (const Case& c : cases) {
    const Error e = classify("read-versions", "a/b", c.failure);
    EXPECT_EQ(ClassOf(e), c.kind) << c.name << ": " << e.message();
    // The original failure must stay reachable as the cause: callers ask it with Is, as
    // AStoppedReadEndsBetweenVersionsAndPages does to recognise a cancellation.
    ASSERT_NE(e.cause(), nullptr) << c.name;
  }
  // The added sentence about the deployment appears only for a code without a status. With a 501
  // the status decides first and the client's own message stands.
  EXPECT_EQ(classify("append", "k", code("NotImplemented")).message(),
            "append \"k\": unavailable: the deployment does not implement a required version operation: NotImplemented");
  EXPECT_EQ(classify("append", "k", deadline).message(), "append \"k\": timeout: context deadline exceeded");

  // Chosen at the edges of the ranges: 399 and 400, 499 and 500, and 503, 504, 505, where 504 is a
  // timeout cut out of the middle of the "unavailable" statuses.
  const std::vector<std::pair<int, Kind>> statuses = {
      {200, Kind::kAmbiguous}, {304, Kind::kAmbiguous}, {399, Kind::kAmbiguous}, {400, Kind::kInvalid},
      {401, Kind::kUnauthorized}, {403, Kind::kUnauthorized}, {404, Kind::kAbsent}, {408, Kind::kTimeout},
      {409, Kind::kInvalid}, {429, Kind::kUnavailable}, {499, Kind::kInvalid}, {500, Kind::kUnavailable},
      {503, Kind::kUnavailable}, {504, Kind::kTimeout}, {505, Kind::kUnavailable}, {599, Kind::kUnavailable}};
  for (const auto& [s, kind] : statuses) EXPECT_EQ(statusKind(s), kind) << s;
}

TEST(S3Backend, AppendWithoutDurableIdentityIsCorrupt) {
  // One row for each test in durable(): no identity, an empty one, and "null". The PUT itself was
  // answered with 200 each time, so the failure speaks of the bucket and not of the request.
  const std::vector<std::pair<std::string, ScriptedAnswer>> cases = {
      {"no version header", Xml(200, "")}, {"empty version", Stored("")}, {"null version", Stored("null")}};
  for (const auto& [name, answer] : cases) {
    ScriptedHTTPServer server(answer);
    const auto got = Open(server.base())->Append(Context(), "k", "v");
    EXPECT_EQ(messageOf(got),
              "append \"k\": corrupt: PutObject returned no durable version identity; bucket versioning is required")
        << name;
  }
}

TEST(S3Backend, ReadsListingsAsTheBucketAnswersThem) {
  // An empty message means that only the kind is compared, for texts that come from the XML
  // parser. The wanted versions are looked at only when the read succeeds.
  struct Case {
    std::string name;
    std::vector<std::string> pages;
    std::map<std::string, ScriptedAnswer> objects;
    Kind kind;
    std::string message;  // after `read-versions "a/b": kind: `
    std::vector<Version> want;
  };
  // An answer for v2 that is stored under v1. The predicate readVersion hands to GetObject sees
  // the identity in the head, so the 1 MiB of body need not be read to refuse it.
  ScriptedAnswer other = Body("v2", std::string(1 << 20, 'o'));
  // Page entries are handled before the continuation is judged: in "markers that do not advance"
  // v2 is still fetched, and only then is the second page's pair (a/b, v1) found equal to the one
  // it was asked from. Versions and delete markers share one set of seen identities, so v1 in both
  // lists counts as repeated. "Only neighbours" and the empty body pass VisitVersions without a
  // failure; their errors come from the checks ReadVersions makes on the whole set.
  const std::vector<Case> cases = {
      {"neighbours counted, only the exact name used",
       {Page({{"a/b", "v1"}, {"a/bc", "n1"}, {"a/b/c", "n2"}}, {{"a/b/c", "n3"}})},
       {{"v1", Body("v1", "one")}},
       Kind::kNone,
       "",
       {{"v1", "one", false}}},
      {"only neighbours", {Page({{"a/bc", "n1"}, {"a/b/c", "n2"}})}, {}, Kind::kAbsent, "key has no versions", {}},
      {"versions and a delete marker across two pages, sorted by identity",
       {Page({{"a/b", "v3"}}, {}, Truncated("a/b", "v3")), Page({{"a/b", "v1"}}, {{"a/b", "d2"}})},
       {{"v1", Body("v1", "one")}, {"v3", Body("v3", "three")}},
       Kind::kNone,
       "",
       {{"d2", "", true}, {"v1", "one", false}, {"v3", "three", false}}},
      {"truncated without a key marker",
       {Page({{"a/b", "v1"}}, {}, "<IsTruncated>true</IsTruncated><NextVersionIdMarker>v1</NextVersionIdMarker>")},
       {{"v1", Body("v1", "one")}},
       Kind::kAmbiguous,
       "truncated version listing carried no key continuation marker",
       {}},
      {"markers that do not advance",
       {Page({{"a/b", "v1"}}, {}, Truncated("a/b", "v1")), Page({{"a/b", "v2"}}, {}, Truncated("a/b", "v1"))},
       {{"v1", Body("v1", "one")}, {"v2", Body("v2", "two")}},
       Kind::kAmbiguous,
       "version listing continuation did not advance",
       {}},
      {"an identity repeated across pages",
       {Page({{"a/b", "v1"}}, {}, Truncated("a/b", "v1")), Page({{"a/b", "v1"}})},
       {{"v1", Body("v1", "one")}},
       Kind::kCorrupt,
       "version listing repeated identity \"v1\"",
       {}},
      {"a version repeated as a delete marker",
       {Page({{"a/b", "v1"}}, {{"a/b", "v1"}})},
       {{"v1", Body("v1", "one")}},
       Kind::kCorrupt,
       "version listing repeated identity \"v1\"",
       {}},
      {"a null version in a versioned listing",
       {Page({{"a/b", "null"}})},
       {},
       Kind::kCorrupt,
       "version listing carried no durable version identity",
       {}},
      {"a delete marker without identity",
       {Page({}, {{"a/b", ""}})},
       {},
       Kind::kCorrupt,
       "delete marker: version listing carried no durable version identity",
       {}},
      {"another version answered",
       {Page({{"a/b", "v1"}})},
       {{"v1", other}},
       Kind::kCorrupt,
       "exact read for version \"v1\" answered as version \"v2\"",
       {}},
      {"a read answered without a version",
       {Page({{"a/b", "v1"}})},
       {{"v1", Xml(200, "x")}},
       Kind::kCorrupt,
       "exact read for version \"v1\" answered as version \"\"",
       {}},
      {"an object of zero bytes",
       {Page({{"a/b", "v1"}})},
       {{"v1", Body("v1", "")}},
       Kind::kAmbiguous,
       "version \"v1\" has an empty body for a key that must never store one",
       {}},
      {"an object over the value bound",
       {Page({{"a/b", "v1"}})},
       {{"v1", Body("v1", std::string(kMaxValueBytes + 4096, 'z'))}},
       Kind::kCorrupt,
       "version \"v1\" exceeds 8388608 bytes",
       {}},
      {"a malformed listing", {"<ListVersionsResult><Version>"}, {}, Kind::kAmbiguous, "", {}},
      {"a listing that is another document", {"<Other/>"}, {}, Kind::kAmbiguous, "", {}},
  };
  for (const Case& c : cases) {
    // Built anew for each read, as the script's pages are used up by the one before.
    ScriptedHTTPServer server(Bucket(c.pages, c.objects));
    const auto got = Open(server.base())->ReadVersions(Context(), "a/b");
    EXPECT_EQ(KindOf(got), c.kind) << c.name << ": " << messageOf(got);
    if (!c.message.empty()) {
      EXPECT_EQ(messageOf(got), "read-versions \"a/b\": " + std::string(KindName(c.kind)) + ": " + c.message) << c.name;
    }
    if (got) {
      // Compares the order too: in the two-page case the bucket gives v3, v1 and d2, and the
      // result must be d2, v1, v3.
      EXPECT_EQ(got->Versions, c.want) << c.name;
    }
    // The bounded read fails the same way, or holds the same first version
    // (its time limits far above the work, the cap case's included).
    ScriptedHTTPServer again(Bucket(c.pages, c.objects));
    const auto first = Open(again.base(), "", {std::chrono::seconds(60), std::chrono::seconds(300)})
                           ->ReadFirstVersion(Context(), "a/b");
    if (!got) {
      EXPECT_EQ(messageOf(first), messageOf(got)) << c.name;
    } else {
      ASSERT_TRUE(first) << c.name << ": " << messageOf(first);
      // The wanted versions stand in identity order, so the front one is the lowest. In the
      // two-page case that is the delete marker d2, although it is listed last.
      EXPECT_EQ(first->First, c.want.front()) << c.name;
    }
  }
}

// A bucket lists in an order of its own: each version is handed over as it
// is fetched, before the next one is, and the bounded read is held to the
// lowest identity however late it came.
TEST(S3Backend, EachVersionIsHandedOverBeforeTheNextIsFetched) {
  // The one page answered twice, for the two reads.
  const std::string page = Page({{"a/b", "v3"}, {"a/b", "v1"}, {"a/b", "v2"}});
  ScriptedHTTPServer server(Bucket({page, page},
                                   {{"v1", Body("v1", "y")}, {"v2", Body("v2", "x")}, {"v3", Body("v3", "x")}}));
  // Notes how many requests the server had seen at each visit, which shows whether a version was
  // handed over before the next one was fetched.
  struct Seen final : VersionVisitor {
    explicit Seen(ScriptedHTTPServer& s) : server(s) {}
    void Visit(Version v) override { seen.emplace_back(v.ID, server.requests().size()); }
    ScriptedHTTPServer& server;
    std::vector<std::pair<std::string, std::size_t>> seen;
  } seen(server);
  auto s3 = Open(server.base());
  ASSERT_TRUE(s3->VisitVersions(Context(), "a/b", seen));
  // The listing is request 1 and v3's fetch request 2, so v3 arrives at a count of 2, v1 at 3 and
  // v2 at 4. A backend that fetched the whole page first would show 4 each time.
  EXPECT_EQ(seen.seen, (std::vector<std::pair<std::string, std::size_t>>{{"v3", 2}, {"v1", 3}, {"v2", 4}}));
  const auto first = s3->ReadFirstVersion(Context(), "a/b");
  ASSERT_TRUE(first) << messageOf(first);
  EXPECT_EQ(first->First, (Version{"v1", "y", false}));
  EXPECT_EQ(first->Count, 3u);
  // v2 and v3 both differ from v1's "y". The one reported is the lower identity, v2, although v3
  // was the first to be listed and read.
  EXPECT_EQ(first->Unlike, "v2");
  EXPECT_FALSE(first->UnlikeIsDeleteMarker);
}

// A reader that stops wanting the key (its context cancelled) ends the
// read before the next version's request and before the next page's.
TEST(S3Backend, AStoppedReadEndsBetweenVersionsAndPages) {
  // Stopping after v1 leaves v2's fetch as the next request; stopping after v2, the last entry of
  // the page, leaves the second listing. The two rounds cover both places where a read can go on.
  for (const std::size_t stopAt : {std::size_t{1}, std::size_t{2}}) {
    const std::string first = Page({{"a/b", "v1"}, {"a/b", "v2"}}, {}, Truncated("a/b", "v2"));
    ScriptedHTTPServer server(Bucket({first, Page({{"a/b", "v3"}})},
                                     {{"v1", Body("v1", "x")}, {"v2", Body("v2", "x")}, {"v3", Body("v3", "x")}}));
    const Context ctx;
    struct Stopping final : VersionVisitor {
      Stopping(const Context& c, std::size_t n) : ctx(c), at(n) {}
      void Visit(Version v) override {
        seen.push_back(v.ID);
        // Cancels from inside Visit, between two requests. The read's requests run under a context
        // derived from this one, so the next of them must fail without being sent.
        if (seen.size() == at) ctx.Cancel();
      }
      const Context& ctx;
      std::size_t at;
      std::vector<std::string> seen;
    } stopping(ctx, stopAt);
    const Status st = Open(server.base())->VisitVersions(ctx, "a/b", stopping);
    ASSERT_FALSE(st) << stopAt;
    EXPECT_EQ(ClassOf(st.error()), Kind::kUnavailable) << stopAt;
    // The kind alone could also mean a service that is down. The cause tells the reader that it
    // was its own cancellation.
    EXPECT_TRUE(st.error().Is(kContextDomain, kCancelled)) << stopAt << ": " << st.error().message();
    EXPECT_EQ(stopping.seen.size(), stopAt);
    // The listing and one request a version handed over: nothing after.
    EXPECT_EQ(server.requests().size(), 1 + stopAt) << stopAt;
  }
}

TEST(S3Backend, ListedVersionThatDisappearsIsCorrupt) {
  // No object is stored, so the fetch of v1 gets a 404. Left as "absent" it would look like a key
  // that has no versions, though the listing has just named one; readVersion therefore turns it
  // into "corrupt".
  ScriptedHTTPServer server(Bucket({Page({{"a/b", "v1"}})}, {}));
  const auto got = Open(server.base())->ReadVersions(Context(), "a/b");
  EXPECT_EQ(KindOf(got), Kind::kCorrupt) << messageOf(got);
  EXPECT_TRUE(messageOf(got).starts_with("read-versions \"a/b\": corrupt: listed version \"v1\" disappeared before its "
                                         "exact read: GET /bucket/a/b: status 404 NoSuchKey"))
      << messageOf(got);
}

TEST(S3Backend, BodyBrokenAfterItsHeadIsUnavailable) {
  ScriptedAnswer cut;
  // The same bytes leave an append "ambiguous". On a read the head has already named the right
  // version, and the failure comes back as the body's error, which readVersion reports as
  // "unavailable" without going through classify.
  cut.raw = "HTTP/1.1 200 OK\r\nx-amz-version-id: v1\r\nContent-Length: 10\r\n\r\nabc";
  ScriptedHTTPServer server(Bucket({Page({{"a/b", "v1"}})}, {{"v1", cut}}));
  const auto got = Open(server.base())->ReadVersions(Context(), "a/b");
  EXPECT_EQ(KindOf(got), Kind::kUnavailable) << messageOf(got);
  EXPECT_TRUE(messageOf(got).starts_with("read-versions \"a/b\": unavailable: reading version \"v1\": ")) << messageOf(got);
}

TEST(S3Backend, ScansNoMoreThanTheEntryBoundAcrossPages) {
  // 4096 entries in all (a delete marker among them) pass; one more on the
  // last page fails before any of that page is used.
  std::vector<Entry> first, second;
  // The names here and in the next loop begin with "a/b" but are other objects: they count towards
  // the bound and are never fetched. 4000 on the first page, 95 on the second and the delete
  // marker d1 make 4096.
  for (int i = 0; i < 4000; ++i) first.push_back({"a/b/" + std::to_string(i), "n" + std::to_string(i)});
  for (int i = 0; i < 95; ++i) second.push_back({"a/bc" + std::to_string(i), "m" + std::to_string(i)});
  for (const bool one_more : {false, true}) {
    std::vector<Entry> last = second;
    // Entry 4097 is a version of the key itself, with an answer ready for it. The count is taken
    // before the page's entries are used, so the read fails without fetching it.
    if (one_more) last.push_back({"a/b", "v1"});
    ScriptedHTTPServer server(
        Bucket({Page(first, {}, Truncated("a/b/3999", "n3999")), Page(last, {{"a/b", "d1"}})}, {{"v1", Body("v1", "x")}}));
    const auto got = Open(server.base())->ReadVersions(Context(), "a/b");
    if (one_more) {
      EXPECT_EQ(messageOf(got), "read-versions \"a/b\": ambiguous: exact version lookup scanned more than 4096 entries");
    } else {
      ASSERT_TRUE(got) << messageOf(got);
      // Of the 4096 entries only d1 bears the exact name.
      EXPECT_EQ(got->Versions, (std::vector<Version>{{"d1", "", true}}));
    }
  }
}

TEST(S3Backend, AListingEnds) {
  // Listing requests get empty truncated pages whose markers the case
  // picks; past 5000 of them the service fails, so that a listing that
  // never ends shows as a wrong answer rather than a test that hangs.
  struct Case {
    std::string name;
    std::function<std::string(std::size_t)> marker;  // of the index-th page
    std::string message;
    std::size_t requests;
  };
  // With a, b, a the third page returns to a marker already asked from, though it differs from b,
  // the last one. Empty markers have the same digest as the missing ones of the first request, so
  // "a" and then "" fails at the second page. The set starts with that first pair and grows by one
  // a page: after page 4096 it holds 4097, which is over the bound.
  const std::vector<Case> cases = {
      {"markers that cycle: a, b, a",
       [](std::size_t i) { return i % 2 == 0 ? std::string("a") : std::string("b"); },
       "version listing continuation returned to markers it had already listed", 3},
      {"markers back to the first request's, which carried none", [](std::size_t i) { return i == 0 ? "a" : ""; },
       "version listing continuation returned to markers it had already listed", 2},
      {"markers that advance for ever", [](std::size_t i) { return "m" + std::to_string(i); },
       "version listing continued past 4096 pages", 4096},
  };
  for (const Case& c : cases) {
    ScriptedHTTPServer server([&c, listed = std::size_t{0}](std::size_t, std::string_view) mutable {
      if (listed >= 5000) return ErrorAnswer(500, "InternalError");
      const std::string m = c.marker(listed++);
      // The same text serves as key marker and version marker, so the pair repeats exactly when
      // the case's marker does.
      return Xml(200, Page({}, {}, Truncated(m, m)));
    });
    const auto got = Open(server.base())->ReadVersions(Context(), "a/b");
    EXPECT_EQ(messageOf(got), "read-versions \"a/b\": ambiguous: " + c.message) << c.name;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
  }
}

// A key's read, listing and fetches together, ends at one deadline on the
// backend's clock: past it the read is "unavailable" at its next request.
// The caller's own deadline still gives "timeout". Each fetched version
// moves the clock on by the case's step.
TEST(S3Backend, AKeysWholeReadSharesOneDeadline) {
  struct Case {
    std::string name;
    std::chrono::minutes step;
    std::optional<std::chrono::minutes> caller;  // the caller's deadline
    std::string message;
    std::size_t requests;
  };
  // The listing and v1 are requested at minute 0. With steps of 2 minutes v2 is asked for at 2 and
  // v3 at 4; v4 would be due at 6, past the limit of 5, and is not sent: 4 requests. A caller's
  // deadline of 3 minutes stops v3 at minute 4, while the read's own deadline is still ahead,
  // hence "timeout". With steps of 1 minute v5 is asked for at 4, and the clock reaches 5 only
  // when nothing is left to request.
  const std::vector<Case> cases = {
      {"the read's deadline", std::chrono::minutes(2), std::nullopt,
       "read-versions \"a/b\": unavailable: the key's versions were not read within 300 seconds: GET /bucket/a/b: "
       "context deadline exceeded",
       4},
      {"the caller's deadline first", std::chrono::minutes(2), std::chrono::minutes(3),
       "read-versions \"a/b\": timeout: GET /bucket/a/b: context deadline exceeded", 3},
      {"within the deadline", std::chrono::minutes(1), std::nullopt, "", 6},
  };
  std::map<std::string, ScriptedAnswer> objects;
  std::vector<Entry> entries;
  for (const std::string id : {"v1", "v2", "v3", "v4", "v5"}) {
    objects.emplace(id, Body(id, "x"));
    entries.push_back({"a/b", id});
  }
  for (const Case& c : cases) {
    ScriptedHTTPServer server(Bucket({Page(entries)}, objects));
    testsupport::SettableClock clock;
    // Set on the same clock as the backend's, so that the visitor's steps bring both deadlines
    // nearer together.
    const Context ctx = c.caller ? Context::WithDeadline(clock, clock.Now() + *c.caller) : Context();
    struct Slow final : VersionVisitor {
      Slow(testsupport::SettableClock& c, std::chrono::minutes s) : clock(c), step(s) {}
      void Visit(Version) override { clock.Advance(step); }
      testsupport::SettableClock& clock;
      std::chrono::minutes step;
    } slow(clock, c.step);
    // Only the clock is replaced. The key read keeps its default of five minutes, the 300 seconds
    // in the expected message.
    auto s3 = Open(server.base(), "", {.clock = &clock});
    const Status got = s3->VisitVersions(ctx, "a/b", slow);
    EXPECT_EQ(got ? std::string() : got.error().message(), c.message) << c.name;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
  }
}

// A page that never comes is ended by the read's deadline too, on the
// backend's clock, long before the request's own limit.
TEST(S3Backend, AStalledPageEndsAtTheReadsDeadline) {
  ScriptedAnswer stalled;
  stalled.stall = ScriptedAnswer::Stall::kBeforeHead;
  // Told apart by the request index: the first listing gets an empty truncated page, which makes
  // the backend ask for another, and from then on no head is sent.
  ScriptedHTTPServer server([&](std::size_t i, std::string_view) {
    return i == 0 ? Xml(200, Page({}, {}, Truncated("a/b", "m1"))) : stalled;
  });
  testsupport::SettableClock clock;
  auto s3 = Open(server.base(), "", {.clock = &clock});
  // Once the second page was asked for.
  std::thread mover([&] {
    // Moving the clock before the second request is under way would end the read without that
    // request, and the test would no longer show that a waiting one is cut short. Six minutes lie
    // past the read's limit of five.
    if (server.WaitForRequests(2)) clock.Advance(std::chrono::minutes(6));
  });
  const auto got = s3->ReadVersions(Context(), "a/b");
  mover.join();
  EXPECT_EQ(KindOf(got), Kind::kUnavailable) << messageOf(got);
  // The path is the bucket's and not an object's: it was the listing that was cut off.
  EXPECT_TRUE(messageOf(got).starts_with(
      "read-versions \"a/b\": unavailable: the key's versions were not read within 300 seconds: GET /bucket: "))
      << messageOf(got);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(S3Backend, RequestsCarryExactlyTheQueryThatIsSigned) {
  // The prefix "p/" and the key "k" make the name "p//k". The fetched object is filed under
  // "v%2F1" because the script compares the raw request line, while its header must give the plain
  // "v/1" to match the listed identity.
  ScriptedHTTPServer server(Bucket({Page({{"p//k", "v/1"}}, {}, Truncated("p//k", "v/1")), Page({})},
                                   {{"v%2F1", Body("v/1", "one")}}));
  auto s3 = Open(server.base(), "p/");
  const auto got = s3->ReadVersions(Context(), "k");
  ASSERT_TRUE(got) << messageOf(got);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // In a query a slash is written %2F, in the path it stays as it is. The parameters stand in
  // order of name, as the request signature demands, and the first listing carries no markers. The
  // version is fetched between the two listings.
  EXPECT_EQ(testsupport::RequestLine(requests[0]), "GET /bucket?prefix=p%2F%2Fk&versions= HTTP/1.1");
  EXPECT_EQ(testsupport::RequestLine(requests[1]), "GET /bucket/p//k?versionId=v%2F1 HTTP/1.1");
  EXPECT_EQ(testsupport::RequestLine(requests[2]),
            "GET /bucket?key-marker=p%2F%2Fk&prefix=p%2F%2Fk&version-id-marker=v%2F1&versions= HTTP/1.1");
}

// The real peer. Suites named S3Peer* share one radosgw per process.
class S3PeerRadosgw : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    peer_ = testsupport::Radosgw(&why);
    // Without a peer the tests are skipped and give the reason, rather than fail.
    if (peer_ == nullptr) GTEST_SKIP() << why;
  }
  std::unique_ptr<S3> OpenWith(const std::string& bucket, const std::string& access, const std::string& secret,
                               const std::string& token = "") {
    // The tests use the same keys, such as "k", in shared buckets and count versions, so each
    // backend gets a prefix of its own. It runs on the system's steady clock, not on the one that
    // stands still.
    auto s3 = OpenS3(peer_->endpoint, peer_->region, bucket, testsupport::UniquePrefix("t"), access, secret, token);
    EXPECT_TRUE(s3) << messageOf(s3);
    return *std::move(s3);
  }
  std::unique_ptr<S3> Versioned() { return OpenWith(peer_->versioned_bucket, peer_->access_key, peer_->secret_key); }
  const testsupport::S3Peer* peer_ = nullptr;
};

TEST_F(S3PeerRadosgw, CredentialsTheServiceRefusesAreUnauthorized) {
  // Filled by a lambda called on the spot: an initializer list copies its elements, and a
  // unique_ptr cannot be copied.
  const std::vector<std::pair<std::string, std::unique_ptr<S3>>> cases = [&] {
    std::vector<std::pair<std::string, std::unique_ptr<S3>>> v;
    v.emplace_back("wrong secret", OpenWith(peer_->versioned_bucket, peer_->access_key, "not-the-secret"));
    v.emplace_back("unknown key", OpenWith(peer_->versioned_bucket, "NOSUCHACCESSKEY00000", peer_->secret_key));
    v.emplace_back("temporary keys without their token",
                   OpenWith(peer_->versioned_bucket, peer_->temp_access_key, peer_->temp_secret_key));
    return v;
  }();
  for (const auto& [name, s3] : cases) {
    const auto put = s3->Append(Context(), "k", "v");
    EXPECT_EQ(KindOf(put), Kind::kUnauthorized) << name << ": " << messageOf(put);
    // A refusal is where a signing error might quote its inputs, so the message is searched for
    // the peer's secret.
    EXPECT_EQ(messageOf(put).find(peer_->secret_key), std::string::npos) << name;
    const auto read = s3->ReadVersions(Context(), "k");
    EXPECT_EQ(KindOf(read), Kind::kUnauthorized) << name << ": " << messageOf(read);
  }
}

TEST_F(S3PeerRadosgw, TemporaryCredentialsWithTheirTokenAreAccepted) {
  // With an empty token this would be the refused case of the test above, and its failure would
  // mislead.
  ASSERT_FALSE(peer_->temp_token.empty());
  auto s3 = OpenWith(peer_->versioned_bucket, peer_->temp_access_key, peer_->temp_secret_key, peer_->temp_token);
  const auto id = s3->Append(Context(), "k", "with a token");
  ASSERT_TRUE(id) << messageOf(id);
  const auto set = s3->ReadVersions(Context(), "k");
  ASSERT_TRUE(set) << messageOf(set);
  EXPECT_EQ(set->Versions, (std::vector<Version>{{*id, "with a token", false}}));
}

TEST_F(S3PeerRadosgw, UnversionedBucketIsCorrupt) {
  auto s3 = OpenWith(peer_->unversioned_bucket, peer_->access_key, peer_->secret_key);
  EXPECT_EQ(messageOf(s3->Append(Context(), "k", "v")),
            "append \"k\": corrupt: PutObject returned no durable version identity; bucket versioning is required");
  // The refused append did leave an object behind. The listing shows it without a durable
  // identity, so the read says "corrupt"; had nothing been stored, it would be "absent".
  const auto read = s3->ReadVersions(Context(), "k");
  EXPECT_EQ(messageOf(read), "read-versions \"k\": corrupt: version listing carried no durable version identity");
}

TEST_F(S3PeerRadosgw, MissingBucketIsAbsent) {
  // The service's NoSuchBucket has the same kind as a missing key, so the kind alone does not tell
  // a caller which of the two it met.
  auto s3 = OpenWith("no-such-bucket", peer_->access_key, peer_->secret_key);
  EXPECT_EQ(KindOf(s3->ReadVersions(Context(), "k")), Kind::kAbsent);
  EXPECT_EQ(KindOf(s3->Append(Context(), "k", "v")), Kind::kAbsent);
}

TEST_F(S3PeerRadosgw, DeleteMarkerReadsAsAVersionWithoutBytes) {
  auto s3 = Versioned();
  const auto id = s3->Append(Context(), "k", "kept");
  ASSERT_TRUE(id) << messageOf(id);
  std::string body;
  // The backend has no way to delete, so the request goes to the peer directly. It names no
  // version, and in a versioned bucket such a DELETE adds a marker and keeps the bytes.
  ASSERT_EQ(testsupport::S3Request(*peer_, "DELETE", "/" + peer_->versioned_bucket + "/" + s3->object("k"), "", &body),
            204)
      << body;
  const auto set = s3->ReadVersions(Context(), "k");
  ASSERT_TRUE(set) << messageOf(set);
  ASSERT_EQ(set->Versions.size(), 2u);
  int markers = 0;
  // The service picks the identities, so the marker may sort before or after the version. The loop
  // tells them apart by their flag and not by their place.
  for (const Version& v : set->Versions) {
    if (v.DeleteMarker) {
      ++markers;
      EXPECT_TRUE(v.Bytes.empty());
      EXPECT_NE(v.ID, *id);
    } else {
      EXPECT_EQ(v, (Version{*id, "kept", false}));
    }
  }
  EXPECT_EQ(markers, 1);
}

TEST_F(S3PeerRadosgw, NeighbouringObjectsAreListedButNotRead) {
  auto s3 = Versioned();
  // Each object holds its own key as its value, so the bytes read back show which object they came
  // from.
  for (const char* key : {"a/bc", "a/b/c", "a/b"}) ASSERT_TRUE(s3->Append(Context(), key, key)) << key;
  const auto set = s3->ReadVersions(Context(), "a/b");
  ASSERT_TRUE(set) << messageOf(set);
  ASSERT_EQ(set->Versions.size(), 1u);
  EXPECT_EQ(set->Versions[0].Bytes, "a/b");
  // All three names begin with "a", but none is "a" itself: a listing full of neighbours is still
  // a key without versions.
  EXPECT_EQ(KindOf(s3->ReadVersions(Context(), "a")), Kind::kAbsent);
}

// Several processes appending one key at once: every write stays a
// version of its own, nothing is replaced.
TEST_F(S3PeerRadosgw, ConcurrentProcessesEachKeepTheirVersions) {
  // Opened before the fork, so that the children inherit one prefix and write to the same object.
  auto s3 = Versioned();
  constexpr int kWriters = 4, kEach = 5;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child's exit status is its number of failed appends, at most 5. It leaves by _exit, so
      // that the handlers and buffers inherited from the test process do not run or flush a second
      // time.
      int failures = 0;
      for (int i = 0; i < kEach; ++i) failures += s3->Append(Context(), "shared", "writer " + std::to_string(w)) ? 0 : 1;
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    // All children are waited for before the read, which would otherwise count versions while some
    // are still being written.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << pid;
  }
  const auto set = s3->ReadVersions(Context(), "shared");
  ASSERT_TRUE(set) << messageOf(set);
  std::map<std::string, int> by_bytes;
  // A writer repeats the same value five times, so this also shows that equal values do not
  // collapse into one version: 20 in all, 5 for each text.
  for (const Version& v : set->Versions) ++by_bytes[v.Bytes];
  EXPECT_EQ(set->Versions.size(), static_cast<std::size_t>(kWriters * kEach));
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(by_bytes["writer " + std::to_string(w)], kEach) << w;
}

TEST_F(S3PeerRadosgw, ManyVersionsReadBackAcrossPages) {
  auto s3 = Versioned();
  constexpr int kVersions = 1001;  // the service answers pages of 1000
  // Sized before the threads start and never resized: each thread writes to elements of its own,
  // so no lock is needed.
  std::vector<std::string> ids(kVersions);
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      // Writer w takes w, w + 8, w + 16 and so on, so no index is written twice and none is left
      // out; the last one, 1000, falls to writer 0.
      for (int i = w; i < kVersions; i += 8) {
        auto id = s3->Append(Context(), "many", "value " + std::to_string(i));
        if (!id) {
          ++failed;
          continue;
        }
        ids[i] = *id;
      }
    });
  }
  for (auto& t : writers) t.join();
  // A failed append leaves an empty identity in its slot, which would spoil the map built below,
  // so the test stops here.
  ASSERT_EQ(failed.load(), 0);
  const auto set = s3->ReadVersions(Context(), "many");
  ASSERT_TRUE(set) << messageOf(set);
  ASSERT_EQ(set->Versions.size(), static_cast<std::size_t>(kVersions));
  std::map<std::string, std::string> want;
  for (int i = 0; i < kVersions; ++i) want[ids[i]] = "value " + std::to_string(i);
  for (std::size_t i = 0; i < set->Versions.size(); ++i) {
    const Version& v = set->Versions[i];
    // An identity that no append returned finds an empty string in the map, which equals none of
    // the values, so it fails here too.
    EXPECT_EQ(v.Bytes, want[v.ID]) << v.ID;
    if (i > 0) {
      // Strictly rising, which proves both the order across the two pages and that no identity
      // came twice.
      EXPECT_LT(set->Versions[i - 1].ID, v.ID);
    }
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery::backend
