/*
 * Drives the OCI registry reader against a scripted HTTP server on the loopback address and checks
 * both what it returns and the requests it sent. TokenScript plays a registry that demands a
 * token, Reader builds the object under test with a chosen time limit and clock, and the server's
 * recorded requests show the order, headers and number of calls. The challenge parser and the
 * repository escaping are tested directly, without a server. The stall case runs on a settable
 * clock and a helper thread, so a two-minute limit passes without two minutes of waiting.
 */
#include "observer/oci.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// The reader hashes the body byte for byte, so any change here, even of blanks, needs a new
// kManifestHex.
const std::string kManifest =
    R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{}})";
// SHA-256 of kManifest in lower-case hex. It is the expected evidence as it stands and the
// expected digest value behind "sha256:".
const std::string kManifestHex = "2ca6e7dcf8a83c11c4cd3d0080078368b36a70281b32ea979f0d3e974dfc1297";

// Pins the parser's simple splitting rules, including results that a quote-aware parser would not
// give.
TEST(BearerChallenge, Parses) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string header;
    bool found;
    std::string realm;
    Params params;
  };
  // In the second row the comma inside the quotes splits the scope: the piece
  // scope="repository:a:pull loses its quote, and push" has no "=" and is dropped. In the row with
  // blanks around "=", the name is "realm " with its blank, so no realm is found and the whole
  // challenge is refused.
  const std::vector<Case> cases = {
      {"plain", R"(Bearer realm="https://auth.test/token",service="reg",scope="repository:a:pull")", true,
       "https://auth.test/token", Params{{"service", "reg"}, {"scope", "repository:a:pull"}}},
      {"comma inside quotes cuts", R"(Bearer realm="r",scope="repository:a:pull,push")", true, "r",
       Params{{"scope", "repository:a:pull"}}},
      {"blanks around pieces trimmed", "Bearer  realm=r ,\tservice=\"s\" ", true, "r", Params{{"service", "s"}}},
      {"blank before = stays in the name", R"(Bearer realm="r",service ="s")", true, "r", Params{{"service ", "s"}}},
      {"later realm wins", R"(Bearer realm="a",realm="b",x=1,x=2)", true, "b", Params{{"x", "2"}}},
      {"all quotes stripped, inner kept", R"(Bearer realm=""r" q"",e=)", true, "r\" q", Params{{"e", ""}}},
      {"piece without = skipped", R"(Bearer junk,realm="r")", true, "r", Params{}},
      {"realm with blanks around =", R"(Bearer realm = "r")", false, "", {}},
      {"lower-case bearer", R"(bearer realm="r")", false, "", {}},
      {"basic", R"(Basic realm="r")", false, "", {}},
      {"no blank", "Bearer", false, "", {}},
      {"empty realm", R"(Bearer realm="",service="s")", false, "", {}},
      {"empty", "", false, "", {}},
  };
  for (const auto& c : cases) {
    auto got = parseBearerChallenge(c.header);
    ASSERT_EQ(got.has_value(), c.found) << c.name;
    // Rows that expect nothing are finished here; reading got further down would be undefined.
    if (!got) continue;
    EXPECT_EQ(got->realm, c.realm) << c.name;
    EXPECT_EQ(got->params, c.params) << c.name;
  }
}

TEST(OCIRegistry, EscapesRepositorySegments) {
  EXPECT_EQ(escapeOCIRepository("library/alpine"), "library/alpine");
  EXPECT_EQ(escapeOCIRepository("a b/c%d/e"), "a%20b/c%25d/e");
  // The Accept value is joined from adjacent literals, where a lost comma still compiles. Its
  // total length reveals such a slip.
  EXPECT_EQ(kManifestAccept.size(), 193u);
}

// A registry on the scripted server: /v2/... answers 401 with the challenge
// (its "{base}" replaced by the server's own base, taken from the Host
// field) until the bearer token "tk" comes; /token hands out "tk".
struct TokenFlow {
  std::string challenge;
  std::string token_body = R"({"token":"tk"})";
  // Status of the answer to a request that carries the token. Its body stays kManifest, so a
  // failure after a successful exchange can be staged by status alone.
  int second_status = 200;
};

// The 8 is the length of "\r\nHost: ", line break included. The Host field must be present, since
// the result of find is not checked.
std::string HostOf(std::string_view head) {
  const std::size_t at = head.find("\r\nHost: ") + 8;
  return std::string(head.substr(at, head.find("\r\n", at) - at));
}

// Decides by the request's content, not its position, so the same script serves any number of
// calls. The flow is captured by value because callers pass a temporary that is gone once the
// script is in use.
testsupport::Script TokenScript(TokenFlow flow) {
  return [flow](std::size_t, std::string_view head) {
    const std::string line = RequestLine(head);
    if (line.starts_with("GET /token")) return ScriptedAnswer::Json(200, flow.token_body);
    // The trailing line break makes the match exact: a longer token that merely starts with "tk"
    // is still challenged.
    if (head.find("Authorization: Bearer tk\r\n") != std::string_view::npos) {
      ScriptedAnswer a = ScriptedAnswer::Json(flow.second_status, kManifest);
      // Agrees with the body, so the reader's comparison of header and hash passes.
      a.headers.emplace_back("docker-content-digest", "sha256:" + kManifestHex);
      return a;
    }
    ScriptedAnswer a = ScriptedAnswer::Json(401, R"({"errors":[]})");
    std::string challenge = flow.challenge;
    // The server's port is not known when a case table is written, so the realm is completed from
    // the request. The 6 is the length of "{base}".
    if (const auto at = challenge.find("{base}"); at != std::string::npos)
      challenge.replace(at, 6, "http://" + HostOf(head));
    a.headers.emplace_back("WWW-Authenticate", challenge);
    return a;
  };
}

// clock: what the time limit is measured on (the system's when null); the
// limit unless a case is about it: far above any read here.
std::unique_ptr<ociRegistry> Reader(const std::string& base, const std::string& user, int ms = 600000,
                                    const Clock* clock = nullptr) {
  auto r = newOCIRegistry(base, user, "s3",
                          http::NewClient({.time_limit = std::chrono::milliseconds(ms), .resolve = {}, .clock = clock}));
  EXPECT_TRUE(r) << r.error().message();
  return std::move(*r);
}

const std::string kAccept = "Accept: " + std::string(kManifestAccept);

// Follows the whole exchange: refused first attempt, token request, retry with the token. Request
// lines and headers are compared in full at each step.
TEST(OCIRegistry, ExchangesATokenAfterAChallenge) {
  struct Case {
    const char* name;
    std::string user;
    std::string challenge;
    std::string token_body;
    std::string first_auth;
    std::string token_line;
    std::vector<std::string> token_auth;
  };
  // The default scope repository:team/app:pull is form-encoded to repository%3Ateam%2Fapp%3Apull,
  // and "reg one" to reg+one. Parameters go out in the map's byte order, so scope comes before
  // service although the challenge named service first. The second row's empty token makes the
  // reader take access_token, and the third row's "Token" shows that member names match regardless
  // of case.
  const std::vector<Case> cases = {
      {"no user, default scope", "", R"(Bearer realm="{base}/token",service="S")", R"({"token":"tk"})",
       "Authorization: Bearer s3", "GET /token?scope=repository%3Ateam%2Fapp%3Apull&service=S HTTP/1.1", {}},
      {"user, empty scope gets the default, access_token", "u",
       R"(Bearer realm="{base}/token",service="reg one",scope="")", R"({"token":"","access_token":"tk"})",
       "Authorization: Basic dTpzMw==", "GET /token?scope=repository%3Ateam%2Fapp%3Apull&service=reg+one HTTP/1.1",
       {"Authorization: Basic dTpzMw=="}},
      {"own scope kept, error travels, realm query kept", "",
       R"(Bearer realm="{base}/token?x=1",error="invalid_token",scope="repository:other:pull")",
       R"({"Token":"tk","expires_in":300})", "Authorization: Bearer s3",
       "GET /token?x=1?error=invalid_token&scope=repository%3Aother%3Apull HTTP/1.1", {}},
  };
  for (const auto& c : cases) {
    ScriptedHTTPServer server(TokenScript({.challenge = c.challenge, .token_body = c.token_body}));
    auto got = Reader(server.base(), c.user)->ManifestDigest(Context(), "team/app", "v1");
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->value, "sha256:" + kManifestHex) << c.name;
    EXPECT_EQ(got->evidence, kManifestHex) << c.name;
    const auto reqs = server.requests();
    // Stops the test on a wrong count, because the lines below index the requests directly.
    ASSERT_EQ(reqs.size(), 3u) << c.name;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(RequestLine(reqs[0]), "GET /v2/team/app/manifests/v1 HTTP/1.1") << c.name;
    // Whole lists are compared, so an additional header or a different order fails too.
    EXPECT_EQ(HeaderLines(reqs[0]), (std::vector<std::string>{host, kAccept, c.first_auth})) << c.name;
    EXPECT_EQ(RequestLine(reqs[1]), c.token_line) << c.name;
    // The token request carries no Accept field, and an Authorization field only when a user name
    // is set.
    std::vector<std::string> token_headers{host};
    token_headers.insert(token_headers.end(), c.token_auth.begin(), c.token_auth.end());
    EXPECT_EQ(HeaderLines(reqs[1]), token_headers) << c.name;
    EXPECT_EQ(RequestLine(reqs[2]), "GET /v2/team/app/manifests/v1 HTTP/1.1") << c.name;
    // On the retry the token replaces the first credential, also in the row that began with Basic.
    EXPECT_EQ(HeaderLines(reqs[2]), (std::vector<std::string>{host, kAccept, "Authorization: Bearer tk"})) << c.name;
  }
}

// With no 401 there is just one request. The base is given with a trailing "/", yet the request
// line starts with a single one, and the empty digest header is treated as absent.
TEST(OCIRegistry, ReadsWithoutAChallenge) {
  ScriptedAnswer a = ScriptedAnswer::Json(200, kManifest);
  a.headers.emplace_back("Docker-Content-Digest", "");
  ScriptedHTTPServer server(a);
  auto got = Reader(server.base() + "/", "")->ManifestDigest(Context(), "library/alpine", "3.19");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->value, "sha256:" + kManifestHex);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(RequestLine(reqs[0]), "GET /v2/library/alpine/manifests/3.19 HTTP/1.1");
  // A negative version passes: only 0 (or absent, or null) is refused.
  ScriptedHTTPServer negative(ScriptedAnswer::Json(200, R"({"SchemaVersion":-1,"mediaType":null})"));
  EXPECT_TRUE(Reader(negative.base(), "")->ManifestDigest(Context(), "a", "b"));
}

TEST(OCIRegistry, ReadsManifestsWhoseIgnoredMembersHoldWhatTheStrictReaderRefuses) {
  // The annotations hold a noncharacter, a lone surrogate, a repeated key and a number beyond the
  // range of a double. The reader has no use for that member, so none of these may spoil the read.
  const std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","annotations":{"a":"\uFFFE\ud800","a":1e400}})";
  // Hash of the raw text above, escapes included as written: the body is hashed as received, not
  // after decoding.
  const std::string hex = "0c038d3c831aa6eb8a603771980acf1a30ac80e7bc879adc084bda336fbb039e";
  ScriptedHTTPServer server(ScriptedAnswer::Json(200, manifest));
  auto got = Reader(server.base(), "")->ManifestDigest(Context(), "team/app", "v1");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->value, "sha256:" + hex);
  EXPECT_EQ(got->evidence, hex);
}

// Names that differ only in case reach the same field, and a second one is refused even when both
// values are equal. The manifest error hides the decoder's reason, while the token error appends
// it, so there only the beginning is compared.
TEST(OCIRegistry, RefusesTwoMembersForOneField) {
  ScriptedHTTPServer manifest(ScriptedAnswer::Json(200, R"({"schemaVersion":2,"SchemaVersion":2})"));
  auto got = Reader(manifest.base(), "")->ManifestDigest(Context(), "team/app", "v1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), manifest.base() + " did not answer a well-formed manifest for team/app:v1");

  ScriptedHTTPServer token(
      TokenScript({.challenge = R"(Bearer realm="{base}/token")", .token_body = R"({"token":"tk","Token":"tk"})"}));
  got = Reader(token.base(), "")->ManifestDigest(Context(), "team/app", "v1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("authenticating against " + token.base() +
                                                ": decoding the token answer from " + token.base() + "/token: "))
      << got.error().message();
}

// The cap's edge for the token answer too: 1048576 bytes are read, one more
// byte is refused.
TEST(OCIRegistry, ReadsATokenAnswerOfExactlyTheCapAndRefusesOneByteMore) {
  // Pads a valid token answer to exactly n bytes. Head and tail take 21 and 2, so 1048576 needs
  // 1048553 filler characters. The body has to stay valid JSON, or the accepted case would fail in
  // decoding instead of testing the size.
  auto body = [](std::size_t n) {
    const std::string head = R"({"token":"tk","pad":")";
    const std::string tail = "\"}";
    return head + std::string(n - head.size() - tail.size(), 'x') + tail;
  };
  ScriptedHTTPServer at(TokenScript({.challenge = R"(Bearer realm="{base}/token")", .token_body = body(1048576)}));
  auto read = Reader(at.base(), "")->ManifestDigest(Context(), "team/app", "v1");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->evidence, kManifestHex);

  // One byte over the limit: valid JSON still, so the size check alone can refuse it.
  ScriptedHTTPServer over(TokenScript({.challenge = R"(Bearer realm="{base}/token")", .token_body = body(1048577)}));
  auto refused = Reader(over.base(), "")->ManifestDigest(Context(), "team/app", "v1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "authenticating against " + over.base() + ": the token answer from " +
                                           over.base() + "/token exceeds 1048576 bytes");
}

// Walks the reader's failure paths and pins the wording of each message, along with how many
// requests went out before the reader gave up.
TEST(OCIRegistry, EveryMessage) {
  const std::string path = "/v2/team/app/manifests/v1";
  auto answer = [](int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    ScriptedAnswer a = ScriptedAnswer::Json(status, std::move(body));
    for (auto& h : headers) a.headers.push_back(std::move(h));
    return a;
  };
  auto challenged = [&](std::string challenge, std::string token_body = R"({"token":"tk"})", int second = 200) {
    return TokenScript({.challenge = std::move(challenge), .token_body = std::move(token_body), .second_status = second});
  };
  // 2097152 bytes, twice the accepted size.
  const std::string big(2u << 20, 'x');
  ScriptedAnswer stall = answer(200, kManifest);
  // Part of the body is sent and then nothing more, so the reader is left waiting in the middle of
  // the answer.
  stall.stall = ScriptedAnswer::Stall::kInsideBody;
  struct Case {
    const char* name;
    testsupport::Script script;
    std::string repository = "team/app";
    std::string tag = "v1";
    std::string want;  // "{base}" stands for the server's base
    // True where the message ends in text from a lower layer, such as a connection or decoding
    // error; only the beginning is compared then.
    bool prefix = false;
    // Requests the scripted server must have seen: 0 when the arguments are refused, 1 without an
    // exchange, 2 when the token answer fails, 3 when the retry does.
    std::size_t requests = 1;
    // The answer stalls: the time limit passes once it was sent that far.
    bool stalls = false;
  };
  // Gives the same answer to each request, whatever it asks for.
  auto fixed = [](ScriptedAnswer a) -> testsupport::Script {
    return [a](std::size_t, std::string_view) { return a; };
  };
  // The oversized 401 carries a valid challenge and still ends after one request, which shows that
  // size is checked before the status is acted on. The "token request" row points the realm at
  // another port, so the scripted server sees just the first attempt. The "second 401" row reaches
  // three requests and stops, proving that the exchange is not repeated.
  const std::vector<Case> cases = {
      {"repository", fixed(answer(200, "")), "a//b", "v1", "\"a//b\" is not a valid oci repository name", false, 0},
      {"tag", fixed(answer(200, "")), "a", ".v1", "\".v1\" is not a valid oci tag", false, 0},
      {"reading", fixed(stall), "team/app", "v1",
       "reading the answer for " + path + ": GET \"{base}" + path + "\": time limit of 120000ms reached", false, 1,
       true},
      {"size of a 401 before any exchange", fixed(answer(401, big, {{"WWW-Authenticate", "Bearer realm=\"r\""}})),
       "team/app", "v1", "the answer for " + path + " exceeds 1048576 bytes"},
      {"status", fixed(answer(404, R"({"errors":[{"code":"MANIFEST_UNKNOWN"}]})")), "team/app", "v1",
       "{base} answered 404 for " + path},
      {"manifest without schemaVersion", fixed(answer(200, R"({"mediaType":"x"})")), "team/app", "v1",
       "{base} did not answer a well-formed manifest for team/app:v1"},
      {"manifest array", fixed(answer(200, "[2]")), "team/app", "v1",
       "{base} did not answer a well-formed manifest for team/app:v1"},
      {"manifest null version", fixed(answer(200, R"({"schemaVersion":null})")), "team/app", "v1",
       "{base} did not answer a well-formed manifest for team/app:v1"},
      {"digest header in upper case",
       fixed(answer(200, kManifest, {{"Docker-Content-Digest", "sha256:" + std::string("2CA6E7DCF8A83C11C4CD3D0080078368B36A70281B32EA979F0D3E974DFC1297")}})),
       "team/app", "v1",
       "{base} reported digest sha256:2CA6E7DCF8A83C11C4CD3D0080078368B36A70281B32EA979F0D3E974DFC1297 for "
       "team/app:v1, but its own bytes hash to sha256:" + kManifestHex},
      {"no challenge", fixed(answer(401, "")), "team/app", "v1",
       "authenticating against {base}: no bearer challenge in the answer: \"\""},
      {"lower-case bearer", fixed(answer(401, "", {{"Www-Authenticate", "bearer realm=\"r\""}})), "team/app", "v1",
       "authenticating against {base}: no bearer challenge in the answer: \"bearer realm=\\\"r\\\"\""},
      {"token request", challenged(R"(Bearer realm="http://127.0.0.1:1/token")"), "team/app", "v1",
       "authenticating against {base}: requesting a token from http://127.0.0.1:1/token: GET ", true},
      {"token size", challenged(R"(Bearer realm="{base}/token")", big), "team/app", "v1",
       "authenticating against {base}: the token answer from {base}/token exceeds 1048576 bytes", false, 2},
      {"token status", [&](std::size_t i, std::string_view head) {
         // Requests count from 0, so 1 is the token request. The others go to the usual script.
         if (i == 1) return answer(403, "{}");
         return challenged(R"(Bearer realm="{base}/token")")(i, head);
       }, "team/app", "v1", "authenticating against {base}: {base}/token answered 403 for a token request", false, 2},
      {"token decoding", challenged(R"(Bearer realm="{base}/token")", R"({"token":1})"), "team/app", "v1",
       "authenticating against {base}: decoding the token answer from {base}/token: ", true, 2},
      {"token value", challenged(R"(Bearer realm="{base}/token")", R"({"token":"","access_token":null})"), "team/app",
       "v1", "authenticating against {base}: {base}/token answered no usable token", false, 2},
      {"second 401", challenged(R"(Bearer realm="{base}/token")", R"({"token":"tk"})", 401), "team/app", "v1",
       "{base} answered 401 for " + path, false, 3},
  };
  for (const auto& c : cases) {
    ScriptedHTTPServer server(c.script);
    // A limit far above the work, passed on the test's clock.
    testsupport::SettableClock clock;
    // The limit passes only once the client has handled what was sent and
    // waits again, so a stall after the head is always one while reading.
    const pid_t client = ::gettid();
    // Atomic because this thread sets it while the mover's wait may be reading it.
    std::atomic<bool> returned{false};
    // Moves the clock from a second thread, since this one is blocked inside ManifestDigest while
    // the answer stalls. The conditions run in order: rows without a stall end at once, then the
    // answer must have been sent, then the client must be waiting in poll. Advancing earlier could
    // let the limit pass before the body is being read and change the message.
    std::thread mover([&] {
      if (c.stalls && server.WaitForAnswers(1) && testsupport::AwaitBlockedInPoll(client, returned)) {
        clock.Advance(std::chrono::milliseconds(120000));
      }
    });
    // The limit equals the step the mover takes, so a single advance reaches it exactly.
    auto got = Reader(server.base(), "", 120000, &clock)->ManifestDigest(Context(), c.repository, c.tag);
    // Set before the join, so the mover can learn that the call is over. The join must come before
    // the ASSERT below, which returns from the test on failure: destroying a thread that is still
    // joinable ends the program.
    returned = true;
    mover.join();
    ASSERT_FALSE(got) << c.name;
    std::string want = c.want;
    // Replaces each occurrence, as some messages name the base twice. It ends because the base
    // itself does not contain "{base}".
    for (std::size_t at; (at = want.find("{base}")) != std::string::npos;) want.replace(at, 6, server.base());
    if (c.prefix) {
      EXPECT_TRUE(got.error().message().starts_with(want)) << c.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), want) << c.name;
    }
    // Catches a reader that gives the right message but sends a request too many or too few.
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::observer
