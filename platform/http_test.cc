/*
 * Runs the client against scripted servers on the local machine and checks both what it returns
 * and what the servers received. Limits are tested on a settable clock, moved by a second thread
 * once the server has reached a known point, so no test waits for a real limit. Redirect tests
 * read the recorded requests to see which fields travelled to which server. The last tests drive
 * the URL helpers and the libcurl callbacks directly, without the client.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/curl_internal.h"
#include "testsupport/scripted_http_server.h"
#include "testsupport/settable_clock.h"
#include "testsupport/thread_wait.h"

namespace morvak::http {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::HeaderLines;
using testsupport::RequestLine;
using testsupport::ScriptedAnswer;
using testsupport::ScriptedHTTPServer;

// The default cap is 1 MiB plus one byte, so an answer of exactly 1 MiB can be told from a longer
// one.
Request Get(std::string url, std::size_t cap = 1048577) {
  Request r;
  r.url = std::move(url);
  r.body_cap = cap;
  return r;
}

TEST(HTTPClient, SendsThePathAsBuiltAndOnlyTheGivenHeaders) {
  ScriptedHTTPServer server(ScriptedAnswer::Json(200, "{}"));
  // The escapes must reach the server undecoded: turning %2F into a slash would change the number
  // of path segments and could make "..%2F" climb a level.
  Request r = Get(server.base() + "/a/release%2F1.0/..%2Fx?q=%20");
  r.headers.Add("Authorization", "token t0");
  r.headers.Add("Accept", "application/json");
  auto got = NewClient()->Get(Context(), r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "{}");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(RequestLine(reqs[0]), "GET /a/release%2F1.0/..%2Fx?q=%20 HTTP/1.1");
  // Comparing the complete list catches an added field, such as a User-Agent, as well as a change
  // of order.
  EXPECT_EQ(HeaderLines(reqs[0]),
            (std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(server.port()), "Authorization: token t0",
                                      "Accept: application/json"}));
}

TEST(HTTPClient, SendsNoAcceptWhenNoneIsGiven) {
  ScriptedHTTPServer server(ScriptedAnswer::Json(200, "{}"));
  auto got = NewClient()->Get(Context(), Get(server.base() + "/t"));
  ASSERT_TRUE(got) << got.error().message();
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(HeaderLines(reqs[0]), (std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(server.port())}));
}

TEST(HTTPClient, LooksHeadersUpWithoutRegardToCaseFirstValueOnly) {
  // A 404 is an answer like any other; Get fails for transport reasons, not for a status.
  ScriptedAnswer a = ScriptedAnswer::Json(404, "no");
  a.headers.emplace_back("www-AUTHENTICATE", "first");
  a.headers.emplace_back("WWW-Authenticate", "second");
  ScriptedHTTPServer server(a);
  auto got = NewClient()->Get(Context(), Get(server.base() + "/x"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->headers.Get("Www-Authenticate").value_or("?"), "first");
  EXPECT_FALSE(got->headers.Get("Docker-Content-Digest").has_value());
}

TEST(HTTPClient, ReadsBodiesThroughTheCap) {
  struct Case {
    const char* name;
    std::size_t size;
    bool endless;
    std::size_t want;
  };
  // The cap is 1048577, the helper's default. A body of exactly that size and one of 2 MiB
  // therefore read as the same length, and the endless answer shows that the client stops by
  // itself.
  const std::vector<Case> cases = {
      {"at the cap", 1048577, false, 1048577},
      {"one below", 1048576, false, 1048576},
      {"2 MiB", 2u << 20, false, 1048577},
      {"endless", 0, true, 1048577},
  };
  for (const auto& c : cases) {
    ScriptedAnswer a = ScriptedAnswer::Json(404, std::string(c.size, 'a'));
    a.endless = c.endless;
    ScriptedHTTPServer server(a);
    auto got = NewClient()->Get(Context(), Get(server.base() + "/big"));
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->body.size(), c.want) << c.name;
    // The client ends the transfer at the cap by refusing bytes, which libcurl reports as a write
    // error; that must not surface as a body error.
    EXPECT_FALSE(got->body_error.has_value()) << c.name;
    EXPECT_EQ(got->status, 404) << c.name;
  }
}

// /hop/<n> redirects to /hop/<n-1>; /hop/0 answers.
ScriptedAnswer Hops(std::size_t, std::string_view head) {
  const std::string line = RequestLine(head);
  const std::size_t at = line.find("/hop/");
  // Skips the five characters of "/hop/", and std::stoi stops at the space: "GET /hop/10 HTTP/1.1"
  // gives 10.
  const int n = std::stoi(line.substr(at + 5));
  if (n == 0) {
    ScriptedAnswer done = ScriptedAnswer::Json(200, "done");
    done.headers.emplace_back("X-Hop", "final");
    return done;
  }
  // Even numbers answer 302 and odd ones 307, so a chain passes through both. The "middle" field
  // and the "moved" body would show up in the result if anything of a redirect leaked into the
  // final answer.
  ScriptedAnswer r = ScriptedAnswer::Redirect(n % 2 == 0 ? 302 : 307, "/hop/" + std::to_string(n - 1));
  r.headers.emplace_back("X-Hop", "middle");
  r.body = "moved";
  return r;
}

TEST(HTTPClient, FollowsTenRedirectsAndRefusesEleven) {
  ScriptedHTTPServer server(Hops);
  auto ten = NewClient()->Get(Context(), Get(server.base() + "/hop/10"));
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "done");
  EXPECT_EQ(ten->headers.Get("x-hop").value_or(""), "final");
  // Ten redirects and the first request: /hop/10 down to /hop/0.
  EXPECT_EQ(server.requests().size(), 11u);

  auto eleven = NewClient()->Get(Context(), Get(server.base() + "/hop/11"));
  ASSERT_FALSE(eleven);
  // The last request made is /hop/1, the eleventh, whose redirect is refused. The message names
  // the URL the caller asked for, not that hop.
  EXPECT_EQ(eleven.error().message(),
            "GET \"" + server.base() + "/hop/11\": stopped after 10 redirects");
}

std::string HostField(std::string_view head) {
  // Eight is the length of the line break, "Host:" and the space, so the value starts right behind
  // them.
  const std::size_t at = head.find("\r\nHost: ") + 8;
  return std::string(head.substr(at, head.find("\r\n", at) - at));
}

// The credential fields reach the first host, on its own port, and its
// subdomains there; no other host, and no other port of the same one.
TEST(HTTPClient, CarriesTheCredentialOnlyToTheFirstHostOrItsSubdomainsOnItsPort) {
  struct Case {
    const char* name;
    std::string first_host;
    std::string next_host;
    bool other_port;
    bool carried;
  };
  // Rows with another port lead to the second server, the rest back to the first.
  // "badexample.test" ends in the first host's name without a dot before it, which a plain suffix
  // test would accept.
  const std::vector<Case> cases = {
      {"same host", "example.test", "example.test", false, true},
      {"same host, other port", "example.test", "example.test", true, false},
      {"subdomain", "example.test", "api.example.test", false, true},
      {"subdomain, letter case", "example.test", "API.Example.TEST", false, true},
      {"subdomain, other port", "example.test", "api.example.test", true, false},
      {"same address, other port", "127.0.0.1", "127.0.0.1", true, false},
      {"parent", "api.example.test", "example.test", false, false},
      {"other host", "example.test", "evil.test", false, false},
      {"suffix without a dot", "example.test", "badexample.test", false, false},
  };
  const std::vector<std::string> credentials = {"Authorization: Bearer s3cret", "Cookie: session=s3cret",
                                                "Proxy-Authorization: Basic czM="};
  for (const auto& c : cases) {
    // Started for every row, so that rows staying on the first server can also show that nothing
    // arrived here.
    ScriptedHTTPServer other(ScriptedAnswer::Json(200, "ok"));
    const int other_port = c.other_port ? other.port() : 0;
    // The first answer redirects to next_host on this server's own port
    // (as the Host field names it) or on the other server's.
    ScriptedHTTPServer first([next_host = c.next_host, other_port](std::size_t i, std::string_view head) {
      // A redirect on the same port comes back to this server, so its second request has to get
      // the final answer or the chain would not end.
      if (i > 0) return ScriptedAnswer::Json(200, "ok");
      const std::string host = HostField(head);
      // The handler is built before the server it belongs to has a port, so the port is taken from
      // the request.
      const std::string port = other_port != 0 ? std::to_string(other_port) : host.substr(host.rfind(':') + 1);
      return ScriptedAnswer::Redirect(301, "http://" + next_host + ":" + port + "/next");
    });
    ClientOptions options;
    for (const auto& host : {std::string("example.test"), std::string("api.example.test"), std::string("evil.test"),
                             std::string("badexample.test")}) {
      // An entry covers one host and port pair, so each name is listed for both servers. The row
      // with capital letters has no entry of its own and relies on host names matching without
      // regard to case.
      for (const int port : {first.port(), other.port()})
        options.resolve.push_back(host + ":" + std::to_string(port) + ":127.0.0.1");
    }
    Request r = Get("http://" + c.first_host + ":" + std::to_string(first.port()) + "/start");
    r.headers.Add("Authorization", "Bearer s3cret");
    r.headers.Add("Cookie", "session=s3cret");
    r.headers.Add("Proxy-Authorization", "Basic czM=");
    r.headers.Add("Accept", "x/y");
    auto got = NewClient(options)->Get(Context(), r);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->body, "ok") << c.name;
    const auto firsts = first.requests();
    const auto others = other.requests();
    // Shows that the redirect went where the row says; without it the checks below could read the
    // wrong request.
    ASSERT_EQ(firsts.size(), c.other_port ? 1u : 2u) << c.name;
    ASSERT_EQ(others.size(), c.other_port ? 1u : 0u) << c.name;
    const std::string& start = firsts[0];
    const std::string& next = c.other_port ? others[0] : firsts[1];
    EXPECT_EQ(RequestLine(next), "GET /next HTTP/1.1") << c.name;
    const auto lines = HeaderLines(next);
    for (const auto& credential : credentials) {
      // The first request must have carried the field, or its absence from the next one would
      // prove nothing.
      EXPECT_NE(start.find(credential), std::string::npos) << c.name;
      const bool has = std::find(lines.begin(), lines.end(), credential) != lines.end();
      EXPECT_EQ(has, c.carried) << c.name << ": " << credential << "\n" << next;
    }
    // Searches the whole head, so the secret is also found under another field name or in the
    // request line.
    if (!c.carried) EXPECT_EQ(next.find("s3cret"), std::string::npos) << c.name;
    // A field that is no credential has to survive every redirect, also one that drops the others.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Accept: x/y"), lines.end()) << c.name;
  }
}

TEST(HTTPHelpers, CredentialsFollowOnlyToTheSameSchemeAndPort) {
  struct Case {
    const char* first;
    const char* next;
    bool follow;
  };
  const std::vector<Case> cases = {
      {"https://forge.test/a", "https://forge.test/b", true},
      {"https://forge.test/a", "http://forge.test/b", false},
      {"http://forge.test/a", "https://forge.test/b", false},
      {"https://forge.test/a", "http://forge.test:443/b", false},
      {"https://forge.test/a", "https://forge.test:443/b", true},
      {"http://forge.test:80/a", "http://forge.test/b", true},
      {"https://forge.test/a", "https://forge.test:8443/b", false},
      {"https://forge.test:8443/a", "https://forge.test/b", false},
      {"https://forge.test/a", "https://api.forge.test/b", true},
      {"https://forge.test/a", "http://api.forge.test/b", false},
      {"https://api.forge.test/a", "https://forge.test/b", false},
      {"HTTPS://Forge.TEST/a", "https://forge.test/b", true},
      {"http://[::1]:8080/a", "http://[::1]:8080/b", true},
      {"http://[::1]:8080/a", "http://[::1]:8081/b", false},
      {"https://forge.test/a", "not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CredentialsFollow(c.first, c.next), c.follow) << c.first << " -> " << c.next;
}

// The time limits below pass on a clock the test moves once the server has
// sent what it sends; libcurl's own timer, on real time, stays far off.
constexpr std::chrono::milliseconds kFarLimit{120000};
// Half the limit, in real time: a Get that takes longer was not ended by the moved clock, and
// libcurl's own timer may have been what stopped it.
constexpr auto kWellBeforeTheFarLimit = std::chrono::seconds(60);

TEST(HTTPClient, EndsAStalledAnswerAtTheTimeLimit) {
  struct Case {
    const char* name;
    ScriptedAnswer::Stall stall;
    // Decides the form of the result: a failed Get before the head, or an answer with body_error
    // after it.
    bool head_arrives;
  };
  const std::vector<Case> cases = {
      {"before the head", ScriptedAnswer::Stall::kBeforeHead, false},
      {"after the head", ScriptedAnswer::Stall::kAfterHead, true},
      {"inside the body", ScriptedAnswer::Stall::kInsideBody, true},
  };
  for (const auto& c : cases) {
    ScriptedAnswer a = ScriptedAnswer::Json(200, std::string(1000, 'b'));
    a.stall = c.stall;
    ScriptedHTTPServer server(a);
    testsupport::SettableClock clock;
    // The limit passes once the client has handled what was sent and waits
    // again: whether the head arrived is then never a race.
    const pid_t client = ::gettid();
    std::atomic<bool> returned{false};
    std::thread mover([&] {
      // Moves the clock by exactly the limit, onto the deadline itself, which already counts as
      // passed. The client notices at libcurl's next progress call, so the test can take about a
      // second a row.
      if (server.WaitForAnswers(1) && testsupport::AwaitBlockedInPoll(client, returned)) clock.Advance(kFarLimit);
    });
    const auto start = std::chrono::steady_clock::now();
    auto got = NewClient({.time_limit = kFarLimit, .resolve = {}, .clock = &clock})
                   ->Get(Context(), Get(server.base() + "/slow"));
    // Set before the join, so the mover's helper can see that Get has returned.
    returned = true;
    const auto took = std::chrono::steady_clock::now() - start;
    mover.join();
    EXPECT_LT(took, kWellBeforeTheFarLimit) << c.name;
    const std::string want = "GET \"" + server.base() + "/slow\": time limit of 120000ms reached";
    if (!c.head_arrives) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), want) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      ASSERT_TRUE(got->body_error.has_value()) << c.name;
      // The text is the same as for a failed Get; only the place it is reported in differs.
      EXPECT_EQ(got->body_error->message(), want) << c.name;
    }
  }
}

TEST(HTTPClient, TheTimeLimitCoversEveryRedirect) {
  // Three hops redirect, the fourth stalls. The clock moves on by 60% of
  // the limit once the server saw the second request and again once it saw
  // the stalled one: only one budget for all hops has then passed.
  ScriptedHTTPServer server([](std::size_t i, std::string_view) {
    // Requests 0, 1 and 2 redirect and request 3, the fourth, gets no head.
    if (i < 3) return ScriptedAnswer::Redirect(302, "/again");
    ScriptedAnswer a;
    a.stall = ScriptedAnswer::Stall::kBeforeHead;
    return a;
  });
  testsupport::SettableClock clock;
  std::thread mover([&] {
    // Each step is 72000 ms of a limit of 120000. One step leaves time for the remaining hops, and
    // both together make 144000. With a fresh limit for each hop, the stalled one would have seen
    // just the second step and gone on waiting.
    for (const std::size_t seen : {2, 4}) {
      if (server.WaitForRequests(seen)) clock.Advance(kFarLimit * 6 / 10);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = NewClient({.time_limit = kFarLimit, .resolve = {}, .clock = &clock})
                 ->Get(Context(), Get(server.base() + "/go"));
  const auto took = std::chrono::steady_clock::now() - start;
  mover.join();
  EXPECT_LT(took, kWellBeforeTheFarLimit);
  ASSERT_FALSE(got);
  // The message names the stalled hop, not /go, because the failure arose inside that hop.
  EXPECT_EQ(got.error().message(), "GET \"" + server.base() + "/again\": time limit of 120000ms reached");
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST(HTTPClient, AContextThatForbidsWorkMakesNoRequest) {
  testsupport::SettableClock clock;
  struct Case {
    const char* name;
    Context ctx;
    const char* kind;
    const char* reason;
  };
  Context cancelled;
  // The copy placed in the table is already cancelled when Get receives it.
  cancelled.Cancel();
  const std::vector<Case> cases = {
      {"cancelled", cancelled, kCancelled, "context canceled"},
      {"deadline passed", Context::WithDeadline(clock, clock.Now()), kDeadlineExceeded, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    ScriptedHTTPServer server(ScriptedAnswer::Json(200, "{}"));
    auto got = NewClient()->Get(c.ctx, Get(server.base() + "/x"));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), "GET \"" + server.base() + "/x\": " + c.reason) << c.name;
    // Errorf attached the context's error as the cause, and its kind is found through that;
    // matching on message text would not be needed.
    EXPECT_TRUE(got.error().Is(kContextDomain, c.kind)) << c.name;
    EXPECT_TRUE(server.requests().empty()) << c.name;
  }
}

TEST(HTTPClient, CancellingEndsARunningRequest) {
  struct Case {
    const char* name;
    ScriptedAnswer::Stall stall;
    bool head_arrives;
  };
  const std::vector<Case> cases = {
      {"before the head", ScriptedAnswer::Stall::kBeforeHead, false},
      {"inside the body", ScriptedAnswer::Stall::kInsideBody, true},
  };
  for (const auto& c : cases) {
    ScriptedAnswer a = ScriptedAnswer::Json(200, std::string(1000, 'b'));
    a.stall = c.stall;
    ScriptedHTTPServer server(a);
    const Context ctx;
    // Once the server sent what it sends (the head and half the body, or
    // nothing) and the client has handled it and waits again: whether the
    // head arrived is then never a race.
    const pid_t client = ::gettid();
    std::atomic<bool> returned{false};
    // The context is captured by value, so cancelling this copy must stop the Get that holds the
    // original: copies share one state.
    std::thread canceller([&, ctx] {
      // The result is ignored on purpose of the next line: the cancellation has to come in either
      // case, since nothing else here ends the stall.
      if (server.WaitForAnswers(1)) testsupport::AwaitBlockedInPoll(client, returned);
      ctx.Cancel();
    });
    // The limit, on a clock that never moves, cannot end the stall: only
    // the cancellation can.
    testsupport::SettableClock clock;
    auto got = NewClient({.time_limit = kFarLimit, .resolve = {}, .clock = &clock})
                   ->Get(ctx, Get(server.base() + "/slow"));
    returned = true;
    canceller.join();
    EXPECT_EQ(server.requests().size(), 1u) << c.name;
    const std::string want = "GET \"" + server.base() + "/slow\": context canceled";
    if (!c.head_arrives) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), want) << c.name;
      EXPECT_TRUE(got.error().Is(kContextDomain, kCancelled)) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // A cancellation after the head leaves the status readable, with the reason in body_error
      // beside it.
      EXPECT_EQ(got->status, 200) << c.name;
      ASSERT_TRUE(got->body_error.has_value()) << c.name;
      EXPECT_EQ(got->body_error->message(), want) << c.name;
      EXPECT_TRUE(got->body_error->Is(kContextDomain, kCancelled)) << c.name;
    }
  }
}

TEST(HTTPClient, RefusesWhatItCannotSend) {
  ScriptedHTTPServer server(ScriptedAnswer::Json(200, "{}"));
  struct Case {
    const char* name;
    std::string url;
    std::string header_value;
    std::string want;
  };
  // The first row's message is compared in full. The other two lend their names, and the second
  // its URL, to checks that ask merely for a failure.
  const std::vector<Case> cases = {
      {"line break in a value", server.base() + "/x", "token a\r\nX-Evil: 1",
       "GET \"" + server.base() + "/x\": header \"Authorization\" holds a character a header cannot carry"},
      {"other scheme", "file:///etc/passwd", "t", ""},
      {"redirect to another scheme", "", "t", ""},
  };
  // The lambda is called on the spot to build the request with its header in a single expression.
  auto line = NewClient()->Get(Context(), [&] {
    Request r = Get(cases[0].url);
    r.headers.Add("Authorization", cases[0].header_value);
    return r;
  }());
  ASSERT_FALSE(line) << cases[0].name;
  EXPECT_EQ(line.error().message(), cases[0].want) << cases[0].name;
  // The header is refused before any connection is made, so the server has seen nothing.
  EXPECT_TRUE(server.requests().empty()) << cases[0].name;

  auto scheme = NewClient()->Get(Context(), Get(cases[1].url));
  EXPECT_FALSE(scheme) << cases[1].name;

  // The first hop succeeds here and the refusal falls on the second, so the rule on schemes has to
  // hold after a redirect as well as for the caller's URL.
  ScriptedHTTPServer to_file(ScriptedAnswer::Redirect(302, "file:///etc/passwd"));
  auto redirected = NewClient()->Get(Context(), Get(to_file.base() + "/x"));
  EXPECT_FALSE(redirected) << cases[2].name;
}

TEST(HTTPClient, ConnectionRefusedIsAnError) {
  int port = 0;
  {
    // Started just to obtain a port; leaving the block destroys the server, after which nothing
    // should listen there.
    ScriptedHTTPServer gone(ScriptedAnswer::Json(200, ""));
    port = gone.port();
  }
  auto got = NewClient()->Get(Context(), Get("http://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(got);
  // The reason after the URL is libcurl's wording, so just the beginning is compared.
  EXPECT_TRUE(got.error().message().starts_with("GET \"http://127.0.0.1:")) << got.error().message();
}

// What a callback throws goes on from Get as itself once libcurl has
// returned, never as libcurl's failure to write: here the body's sizing by
// an announced length beyond what a string can hold, under a cap that does
// not stop it.
TEST(HTTPClient, AFailureInACallbackIsThrownFromGetAsItself) {
  ScriptedAnswer a = ScriptedAnswer::Json(200, "{}");
  // The number still fits std::size_t, so it parses, and the largest possible cap leaves it
  // unchanged. Reserving that much then throws std::length_error inside the header callback.
  a.headers.emplace_back("Content-Length", std::to_string(std::string().max_size() + 1));
  ScriptedHTTPServer server(a);
  EXPECT_THROW((void)NewClient()->Get(Context(), Get(server.base() + "/x", std::numeric_limits<std::size_t>::max())),
               std::length_error);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HTTPHelpers, BasicAuthorizationAndURLs) {
  // RFC 7617's example.
  EXPECT_EQ(BasicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // Without a user or a secret the colon is still encoded: one byte gives four characters, two of
  // them padding.
  EXPECT_EQ(BasicAuthorization("", ""), "Basic Og==");
  EXPECT_TRUE(ParseURL("http://127.0.0.1:5000/v2/a/manifests/b"));
  EXPECT_TRUE(ParseURL("https://example.test//x"));
  EXPECT_FALSE(ParseURL("http://exa mple.test/x"));
  EXPECT_FALSE(ParseURL("not a url"));
  // The URL has nine characters, and the length 10 takes in the NUL behind them; without it the
  // string would be a valid URL.
  EXPECT_FALSE(ParseURL(std::string("http://a/\0", 10)));
}

// What a callback throws (an allocation failure as the body grows or a
// header line is copied) ends the transfer inside libcurl and is thrown again
// only once libcurl has returned.
TEST(HTTPCallbacks, AFailureInACallbackEndsTheTransferAndIsThrownAfterIt) {
  // Throws from HeadDone when inHead is set and otherwise from WantsBody, so the header and the
  // body callback are each the one that fails in turn.
  struct Failing final : curl_internal::Transfer {
    bool inHead = false;
    bool HeadDone() override {
      if (inHead) throw std::bad_alloc();
      return true;
    }
    bool WantsBody() const override { throw std::bad_alloc(); }
  };
  ASSERT_TRUE(curl_internal::Load());
  const auto& curl = curl_internal::curl();
  ScriptedHTTPServer server(ScriptedAnswer::Json(200, std::string(100000, 'x')));
  for (const bool inHead : {true, false}) {
    Failing t;
    t.inHead = inHead;
    // Well above the 100000 bytes of the answer, so the cap cannot be what ends the transfer.
    t.cap = 1 << 20;
    // easy_setopt is variadic and converts nothing, so the pointer is made a Transfer pointer
    // here, the type the callbacks work on.
    curl_internal::Transfer* const transfer = &t;
    CURL* h = curl.easy_init();
    ASSERT_NE(h, nullptr);
    curl.easy_setopt(h, CURLOPT_URL, (server.base() + "/x").c_str());
    curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, &curl_internal::OnHeader);
    curl.easy_setopt(h, CURLOPT_HEADERDATA, transfer);
    curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &curl_internal::OnBody);
    curl.easy_setopt(h, CURLOPT_WRITEDATA, transfer);
    const CURLcode rc = curl.easy_perform(h);
    // The handle is released before the exception is thrown again, in the order the client itself
    // has to keep.
    curl.easy_cleanup(h);
    EXPECT_EQ(rc, CURLE_WRITE_ERROR) << inHead;
    // Holds in both rounds, so a throw from HeadDone does not undo that the head had arrived.
    EXPECT_EQ(t.head_done, true) << inHead;
    // WantsBody is asked before a byte is stored, so its failure leaves the body empty.
    EXPECT_EQ(t.body, "") << inHead;
    EXPECT_THROW(curl_internal::RethrowCaught(t), std::bad_alloc) << inHead;
  }
  // With nothing caught the call does nothing, which lets the client make it after every transfer.
  curl_internal::Transfer fine;
  EXPECT_NO_THROW(curl_internal::RethrowCaught(fine));
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::http
