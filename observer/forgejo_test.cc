/*
 * Checks what the reader sends, what it accepts and the exact wording of its refusals. Reads run
 * against a scripted loopback server that records the requests, or, in two tests, against a
 * scripted HTTP client that shows the request before it becomes bytes. Table cases hold a read as
 * a function over VCS, so one loop can drive pull, branch and status reads alike. The expected
 * evidence values are literals computed from the body bytes, so changing even one character of
 * such a body calls for a new digest.
 */
#include "observer/forgejo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "observer/vcs.h"
#include "testsupport/scripted_http_client.h"
#include "testsupport/scripted_http_server.h"
#include "testsupport/settable_clock.h"
#include "testsupport/thread_wait.h"

namespace morvak::observer {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::HeaderLines;
using testsupport::RequestLine;
using testsupport::ScriptedAnswer;
using testsupport::ScriptedHTTPServer;

// Two different ids, so that a mix-up between the pull and branch cases would show; both meet
// fullCommit's rule of 40 lowercase hexadecimal characters.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";
const std::string kBranchSha = "89abcdef0123456789abcdef0123456789abcdef";
// Built from kSha during static initialization, which runs in order of definition within a file,
// so the ids must stay above the bodies. PullAnswer declares neither number, ref nor title.
const std::string kPullBody = R"({"number":7,"head":{"sha":")" + kSha + R"(","ref":"feature"},"title":"x"})";
// The slash in the name matters: the request path must carry it as %2F, while the name compared in
// the answer is unescaped.
const std::string kBranchBody =
    R"({"name":"release/1.0","commit":{"id":")" + kBranchSha + R"(","message":"m"},"protected":false})";
// Letter case of the member name, null and unknown members.
const std::string kStatusBody = R"({"State": "success", "statuses": null, "total_count": 0})";

// clock: what the time limit is measured on (the system's when null); the
// limit unless a case is about it: far above any read here.
std::unique_ptr<forgejoVCS> Reader(const std::string& base, int ms = 600000, const Clock* clock = nullptr) {
  // Goes through the factory rather than the constructor, so the trailing-slash rule applies to
  // the bases that the cases pass.
  auto r = newForgejoVCS(base, "tok",
                         http::NewClient({.time_limit = std::chrono::milliseconds(ms), .resolve = {}, .clock = clock}));
  EXPECT_TRUE(r) << r.error().message();
  return std::move(*r);
}

// The expected header lines in wire order. get adds the last two in this order; Host comes from
// the client and carries the server's own port, so the list is built per server.
std::vector<std::string> Headers(const ScriptedHTTPServer& s) {
  return {"Host: 127.0.0.1:" + std::to_string(s.port()), "Authorization: token tok", "Accept: application/json"};
}

TEST(ForgejoVCS, ReadsEachFactWithTheEvidenceOfItsBytes) {
  struct Case {
    const char* name;
    std::string body;
    std::string base_suffix;
    std::function<Result<Observed>(VCS&)> read;
    std::string request_line;
    std::string value;
    std::string evidence;
  };
  // The blank in "ac me" is sent as %20 and the slash in "release/1.0" as %2F. The base "/api//"
  // loses one slash and becomes "/api/"; joined to a path that begins with "/", it gives
  // "/api//repos".
  const std::vector<Case> cases = {
      {"pull head, blank in owner", kPullBody, "/api/v1",
       [](VCS& v) { return v.PullHead(Context(), "ac me/widgets", 7); }, "GET /api/v1/repos/ac%20me/widgets/pulls/7 HTTP/1.1",
       kSha, "35fe9d610e840559a9550db36ca6343f87f873eea91b844f4eff24d622dfee47"},
      {"branch head, one trailing slash dropped", kBranchBody, "/api/v1/",
       [](VCS& v) { return v.BranchHead(Context(), "acme/widgets", "release/1.0"); },
       "GET /api/v1/repos/acme/widgets/branches/release%2F1.0 HTTP/1.1", kBranchSha,
       "a2c25821a43dda35d2d78e1b6e3e08074e2abc14b7b881953a72e8efea7ff268"},
      {"commit status, two trailing slashes keep one", kStatusBody, "/api//",
       [](VCS& v) { return v.CommitStatus(Context(), "acme/widgets", kSha); },
       "GET /api//repos/acme/widgets/commits/" + kSha + "/status HTTP/1.1", "success",
       "4ccf8f0bd6b2cc858b3f922768492c02befb33ccb1a8fdc1669d457e639d6959"},
  };
  for (const auto& c : cases) {
    // A new server for each case, so that the requests counted below are this case's own.
    ScriptedHTTPServer server(ScriptedAnswer::Json(200, c.body));
    auto reader = Reader(server.base() + c.base_suffix);
    auto got = c.read(*reader);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->value, c.value) << c.name;
    EXPECT_EQ(got->evidence, c.evidence) << c.name;
    const auto reqs = server.requests();
    // An ASSERT, because reqs[0] is read next and an empty list has to stop the test first.
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(RequestLine(reqs[0]), c.request_line) << c.name;
    EXPECT_EQ(HeaderLines(reqs[0]), Headers(server)) << c.name;
  }
}

TEST(ForgejoVCS, EveryMessage) {
  // 2097152 blanks, twice the accepted size. Sent with a 404, they show that the size is judged
  // before the status.
  const std::string big(2u << 20, ' ');
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    std::function<Result<Observed>(VCS&)> read;
    std::string want;       // with "{base}" for the API base
    bool prefix = false;    // the platform's cause follows
    // Zero for the four locators that are refused before a request is made, one for the rest.
    std::size_t requests = 1;
  };
  const std::string pulls = "/repos/acme/w/pulls/1";
  auto pull = [](VCS& v) { return v.PullHead(Context(), "acme/w", 1); };
  // The answer stops partway through its body, so the failure is reported as one of reading the
  // answer and not of requesting it.
  ScriptedAnswer stall = ScriptedAnswer::Json(200, kPullBody);
  stall.stall = ScriptedAnswer::Stall::kInsideBody;
  // The cases follow the order in which a read can fail: locator, transfer, size, status,
  // decoding, decoded value. The sha in "pull value" has the right length and fails only for its
  // upper-case letters. The last case decodes without error: the absent state stays empty and is
  // then refused as a value.
  const std::vector<Case> cases = {
      {"owner/repo", {}, [](VCS& v) { return v.PullHead(Context(), "acme", 1); },
       "\"acme\" is not an exact owner/repo locator", false, 0},
      {"pull number", {}, [](VCS& v) { return v.PullHead(Context(), "acme/w", 0); }, "pull-request number 0 is not positive",
       false, 0},
      {"branch", {}, [](VCS& v) { return v.BranchHead(Context(), "acme/w", "a..b"); }, "\"a..b\" is not a valid branch locator",
       false, 0},
      {"commit id", {}, [](VCS& v) { return v.CommitStatus(Context(), "acme/w", "ABC"); }, "\"ABC\" is not a full commit id",
       false, 0},
      {"reading", stall, pull,
       "reading the answer for " + pulls + ": GET \"{base}" + pulls + "\": time limit of 120000ms reached"},
      {"size before status", ScriptedAnswer::Json(404, big), pull,
       "the answer for " + pulls + " exceeds 1048576 bytes"},
      {"status", ScriptedAnswer::Json(404, "{\"message\":\"not found\"}"), pull, "{base} answered 404 for " + pulls},
      {"decoding", ScriptedAnswer::Json(200, "not json"), pull, "decoding the answer for " + pulls + ": ", true},
      {"decoding, wrong type", ScriptedAnswer::Json(200, R"({"head":"x"})"), pull,
       "decoding the answer for " + pulls + ": ", true},
      {"pull value", ScriptedAnswer::Json(200, R"({"head":{"sha":"0123456789ABCDEF0123456789abcdef01234567"}})"), pull,
       "pull request acme/w#1 reports an incomplete head commit"},
      {"branch value",
       ScriptedAnswer::Json(200, R"({"name":"Main","commit":{"id":")" + kSha + R"("}})"),
       [](VCS& v) { return v.BranchHead(Context(), "acme/w", "main"); },
       "branch main of acme/w reports an incomplete or different identity"},
      {"status value", ScriptedAnswer::Json(200, "{}"), [](VCS& v) { return v.CommitStatus(Context(), "acme/w", kSha); },
       "commit " + kSha + " of acme/w reports state \"\", outside the closed set"},
  };
  for (const auto& c : cases) {
    ScriptedHTTPServer server(c.answer);
    // A limit far above the work, passed on the test's clock once a stalled
    // answer was sent as far as it goes.
    testsupport::SettableClock clock;
    // ... and the client has handled it and waits again.
    const pid_t client = ::gettid();
    // Lets the wait in mover notice that the read has come back, for a read that ends without
    // blocking again.
    std::atomic<bool> returned{false};
    // The read blocks this thread, so the clock has to be moved from another, which watches this
    // one by its id. The stall check comes first: cases without a stall, some of which send no
    // request, must not wait for an answer. Moving the clock before the client is back in its wait
    // could end the read at an earlier stage, with a different message.
    std::thread mover([&] {
      if (c.answer.stall != ScriptedAnswer::Stall::kNone && server.WaitForAnswers(1) &&
          testsupport::AwaitBlockedInPoll(client, returned)) {
        // One step of exactly the reader's limit, which the expected message quotes as 120000ms.
        clock.Advance(std::chrono::milliseconds(120000));
      }
    });
    auto reader = Reader(server.base(), 120000, &clock);
    auto got = c.read(*reader);
    returned = true;
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // std::thread that is still joinable ends the whole process.
    mover.join();
    ASSERT_FALSE(got) << c.name;
    std::string want = c.want;
    // The port is known only once the server runs, so the base is filled in here; 6 is the length
    // of "{base}".
    if (auto at = want.find("{base}"); at != std::string::npos) want.replace(at, 6, server.base());
    if (auto at = want.find("{base}"); at != std::string::npos) want.replace(at, 6, server.base());
    if (c.prefix) {
      EXPECT_TRUE(got.error().message().starts_with(want)) << c.name << ": " << got.error().message();
      // Being longer than the prefix shows that a cause was appended after the colon.
      EXPECT_GT(got.error().message().size(), want.size()) << c.name;
    } else {
      EXPECT_EQ(got.error().message(), want) << c.name;
    }
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
  }
}

TEST(ForgejoVCS, RequestFailuresAndBadURLs) {
  int port = 0;
  {
    // Lives only for this block and serves to obtain a port number; by the time the read connects,
    // the server behind it is gone.
    ScriptedHTTPServer gone(ScriptedAnswer::Json(200, ""));
    port = gone.port();
  }
  auto refused = Reader("http://127.0.0.1:" + std::to_string(port))->PullHead(Context(), "acme/w", 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("requesting /repos/acme/w/pulls/1: GET "))
      << refused.error().message();
  // fetchAnswer wraps with %w, so the client's error stays reachable as the cause and not just as
  // text.
  ASSERT_NE(refused.error().cause(), nullptr);

  // The URL parser's own refusal, unwrapped.
  auto bad = Reader("http://exa mple")->PullHead(Context(), "acme/w", 1);
  ASSERT_FALSE(bad);
  // The quoted URL is the base and path together, since get joins them before it parses.
  EXPECT_TRUE(bad.error().message().starts_with("parse \"http://exa mple/repos/acme/w/pulls/1\": "))
      << bad.error().message();
}

TEST(ForgejoVCS, BuildsOneRequestThroughTheCapAndReportsABrokenBody) {
  // A 200 whose body broke off. The partial text would not decode either, so the message expected
  // below also shows that the body error is judged before decoding.
  http::Response broken;
  broken.status = 200;
  broken.body = "{\"head\":";
  broken.body_error = Error("connection reset");
  auto client = std::make_unique<testsupport::ScriptedHTTPClient>(std::vector<Result<http::Response>>{broken});
  // Taken now because client is moved into the reader on the next line, while the log is still
  // needed after the read.
  const auto log = client->log();
  auto reader = newForgejoVCS("https://forge.test/api/v1/", "tok", std::move(client));
  ASSERT_TRUE(reader);
  auto got = (*reader)->PullHead(Context(), "acme/w", 3);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "reading the answer for /repos/acme/w/pulls/3: connection reset");
  ASSERT_EQ(log->requests.size(), 1u);
  const http::Request& r = log->requests[0];
  EXPECT_EQ(r.url, "https://forge.test/api/v1/repos/acme/w/pulls/3");
  // 1048576 + 1. fetchAnswer sets this on the request; get leaves it alone.
  EXPECT_EQ(r.body_cap, 1048577u);
  EXPECT_EQ(r.headers.fields(), (std::vector<std::pair<std::string, std::string>>{
                                    {"Authorization", "token tok"}, {"Accept", "application/json"}}));
}

// What only the strict reader refuses, in members the answer shapes ignore:
// observed, with the evidence of exactly those bytes.
TEST(ForgejoVCS, ObservesAnswersWhoseIgnoredMembersHoldWhatTheStrictReaderRefuses) {
  // The common start of the pull bodies, left open: a case appends one ignored member and the
  // closing brace.
  const std::string pull = R"({"number":7,"head":{"sha":")" + kSha + R"(","ref":"feature"},)";
  auto pullHead = [](VCS& v) { return v.PullHead(Context(), "acme/w", 7); };
  struct Case {
    const char* name;
    std::string body;
    std::function<Result<Observed>(VCS&)> read;
    std::string value;
    std::string evidence;
  };
  const std::vector<Case> cases = {
      {"a noncharacter in the title", pull + "\"title\":\"fix \xEF\xBF\xBE\"}", pullHead, kSha,
       "c4b3a58c2df6d1f1c7a4e0b81822a855dd36bdb384e05be548e636007fb679e6"},
      {"a lone surrogate escape in the title", pull + R"("title":"fix \ud83d"})", pullHead, kSha,
       "e400a38a4e0bb1e84828a2a54b70c37e44c91dbb969964836b67c845b220eb63"},
      {"a number past binary64", pull + R"("milestone":{"id":1e400}})", pullHead, kSha,
       "da85786a43e6c1db62f6b2944244946c75266f4758f27967d080e459dd451c80"},
      {"nesting past 64 levels", pull + "\"labels\":" + std::string(100, '[') + std::string(100, ']') + "}", pullHead,
       kSha, "8f3ef260b89515cbff51ccf86d6cf088e1cd700083dd2ce333955b689fd0b425"},
      {"a repeated name in an ignored object", pull + R"("user":{"login":"a","login":"b"}})", pullHead, kSha,
       "7ca608df4a85249b92b3b21351326fc16887c744aa5e7eabec644ad6ae0d273d"},
      {"a commit message beside the declared id",
       R"({"name":"release/1.0","commit":{"id":")" + kBranchSha + R"(","message":"\udc00 \uFFFF"},"protected":false})",
       [](VCS& v) { return v.BranchHead(Context(), "acme/w", "release/1.0"); }, kBranchSha,
       "d6bf244cd0619d94e2f0c21604f7f350674389b6602f3f4230011c9cff9bbcd2"},
      {"repeats and a number past binary64 beside the state",
       R"({"state":"success","statuses":[{"id":1,"id":2}],"total_count":1e400})",
       [](VCS& v) { return v.CommitStatus(Context(), "acme/w", kSha); }, "success",
       "1c232b13f1973baa77283468f49eec313d44c824f091a7abca56cb16e51f81b6"},
  };
  for (const auto& c : cases) {
    ScriptedHTTPServer server(ScriptedAnswer::Json(200, c.body));
    // The reader is a temporary that lives until the end of this statement. Observed owns its
    // strings, so got stays valid after it.
    auto got = c.read(*Reader(server.base()));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->value, c.value) << c.name;
    EXPECT_EQ(got->evidence, c.evidence) << c.name;
  }
}

// Member names match in any letter case, so "sha" and "SHA" claim the same field. Taking either
// one would make the observed value depend on their order, so the second is a decoding error even
// when it repeats the first value or is null.
TEST(ForgejoVCS, RefusesTwoMembersForOneField) {
  struct Case {
    const char* name;
    std::string body;
    std::function<Result<Observed>(VCS&)> read;
    // The request path as the error message names it, without the base.
    std::string path;
  };
  const std::vector<Case> cases = {
      {"the head twice", R"({"head":{"sha":")" + kSha + R"("},"head":{"sha":")" + kSha + R"("}})",
       [](VCS& v) { return v.PullHead(Context(), "acme/w", 7); }, "/repos/acme/w/pulls/7"},
      {"two spellings of sha", R"({"head":{"sha":")" + kSha + R"(","SHA":")" + kBranchSha + R"("}})",
       [](VCS& v) { return v.PullHead(Context(), "acme/w", 7); }, "/repos/acme/w/pulls/7"},
      {"two spellings of the state", R"({"state":"success","State":"failure"})",
       [](VCS& v) { return v.CommitStatus(Context(), "acme/w", kSha); }, "/repos/acme/w/commits/" + kSha + "/status"},
      {"a null second name", R"({"name":"main","Name":null,"commit":{"id":")" + kSha + R"("}})",
       [](VCS& v) { return v.BranchHead(Context(), "acme/w", "main"); }, "/repos/acme/w/branches/main"},
  };
  for (const auto& c : cases) {
    ScriptedHTTPServer server(ScriptedAnswer::Json(200, c.body));
    auto got = c.read(*Reader(server.base()));
    ASSERT_FALSE(got) << c.name;
    // Only the observer's own prefix is compared; the decoder's wording after it may change
    // without breaking this test.
    EXPECT_TRUE(got.error().message().starts_with("decoding the answer for " + c.path + ": "))
        << c.name << ": " << got.error().message();
  }
}

// The cap's edge: 1048576 bytes are an answer, one more byte is too many.
TEST(ForgejoVCS, ReadsAnAnswerOfExactlyTheCapAndRefusesOneByteMore) {
  // Pads the title so that the body is exactly n bytes. The text around the padding takes 68 + 2 =
  // 70 bytes, so n = 1048576 gets 1048506 times "x". n must be at least 70, or the unsigned
  // subtraction wraps around.
  auto body = [](std::size_t n) {
    const std::string head = R"({"head":{"sha":")" + kSha + R"("},"title":")";
    const std::string tail = "\"}";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  ScriptedHTTPServer at(ScriptedAnswer::Json(200, body(1048576)));
  auto read = Reader(at.base())->PullHead(Context(), "acme/w", 7);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->value, kSha);
  EXPECT_EQ(read->evidence, "580ad58096a5aa2f0454ce10604092bba5fa53b29828201128c6cca11fa18fce");

  // Still valid JSON with a full sha, so the size is the only ground for refusing it.
  ScriptedHTTPServer over(ScriptedAnswer::Json(200, body(1048577)));
  auto refused = Reader(over.base())->PullHead(Context(), "acme/w", 7);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the answer for /repos/acme/w/pulls/7 exceeds 1048576 bytes");
}

// The two bodies differ only in blanks. Evidence identifies the answer's bytes and not its
// meaning, so different evidence does not imply a different value.
TEST(ForgejoVCS, FormattingChangesTheEvidence) {
  ScriptedHTTPServer a(ScriptedAnswer::Json(200, R"({"state":"pending"})"));
  ScriptedHTTPServer b(ScriptedAnswer::Json(200, R"({ "state" : "pending" })"));
  auto ra = Reader(a.base())->CommitStatus(Context(), "acme/w", kSha);
  auto rb = Reader(b.base())->CommitStatus(Context(), "acme/w", kSha);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->value, rb->value);
  EXPECT_NE(ra->evidence, rb->evidence);
}

// Runs the same read on the same reader twice, first with a live context and then with a cancelled
// one, so that the second failure can be put down to the context alone.
TEST(ForgejoVCS, HandsTheContextToTheHTTPClient) {
  struct Case {
    const char* name;
    std::function<Result<Observed>(VCS&, const Context&)> op;
  };
  const std::vector<Case> cases = {
      {"pull head", [](VCS& v, const Context& ctx) { return v.PullHead(ctx, "acme/w", 3); }},
      {"branch head", [](VCS& v, const Context& ctx) { return v.BranchHead(ctx, "acme/w", "main"); }},
      {"commit status", [](VCS& v, const Context& ctx) { return v.CommitStatus(ctx, "acme/w", kSha); }},
  };
  for (const auto& c : cases) {
    // An answer that would be accepted, were the request made.
    http::Response ok;
    ok.status = 200;
    // One body carries the members of the three shapes read here; a read ignores those its own
    // shape does not declare.
    ok.body = R"({"name":"main","state":"success","head":{"sha":")" + std::string(kSha) +
              R"("},"commit":{"id":")" + std::string(kSha) + R"("}})";
    // Two answers although one request is expected: a request made despite the cancellation would
    // then succeed and fail the test.
    auto client = std::make_unique<testsupport::ScriptedHTTPClient>(std::vector<Result<http::Response>>{ok, ok});
    const auto log = client->log();
    auto reader = newForgejoVCS("https://forge.test/api/v1", "tok", std::move(client));
    ASSERT_TRUE(reader) << c.name;
    ASSERT_TRUE(c.op(**reader, Context())) << c.name;
    Context cancelled;
    cancelled.Cancel();
    auto got = c.op(**reader, cancelled);
    ASSERT_FALSE(got) << c.name;
    // Matched by domain and code, not text: the cancellation has to remain recognizable through
    // the wrapping that fetchAnswer adds.
    EXPECT_TRUE(got.error().Is(kContextDomain, kCancelled)) << c.name << ": " << got.error().message();
    // The one request is that of the live context; the cancelled read added none.
    EXPECT_EQ(log->requests.size(), 1u) << c.name;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::observer
