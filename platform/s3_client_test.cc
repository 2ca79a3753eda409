/*
 * Runs the S3 client against scripted HTTP servers and checks both ends of each exchange: the raw
 * request heads the server recorded, and the values or error kinds the client gave back. ClientOf
 * supplies fixed credentials and a fixed clock, so the signed fields can be compared as constants,
 * and Answer scripts what the server replies. The allocation test is the odd one out: it starts
 * the test program again with two environment variables set, and the second process reports
 * through its exit status.
 */
#include "platform/s3_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "testsupport/messages.h"
#include "testsupport/scripted_http_server.h"

namespace morvak::s3 {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::HeaderLines;
using testsupport::messageOf;
using testsupport::RequestLine;
using testsupport::ScriptedAnswer;
using testsupport::ScriptedHTTPServer;

// With an empty token the requests carry no x-amz-security-token header. The fixed clock makes
// x-amz-date 20130524T000000Z and puts 20130524 in the credential scope.
std::unique_ptr<Client> ClientOf(const std::string& endpoint, const std::string& token = "") {
  Options o;
  o.endpoint = endpoint;
  o.region = "eu-west-1";
  o.credentials = {"AKIDTEST", "test-secret-never-shown", token};
  // 24 May 2013, midnight UTC.
  o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1369353600)); };
  auto c = NewClient(std::move(o));
  EXPECT_TRUE(c) << messageOf(c);
  return *std::move(c);
}

ScriptedAnswer Answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  ScriptedAnswer a;
  a.status = status;
  a.reason = "Status";
  a.headers = std::move(headers);
  a.body = std::move(body);
  return a;
}

// The header names of a raw head, lowered.
std::vector<std::string> Names(const std::string& head) {
  std::vector<std::string> names;
  for (const std::string& line : HeaderLines(head)) {
    std::string name = line.substr(0, line.find(':'));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    names.push_back(name);
  }
  return names;
}

bool Has(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST(S3Client, PutSendsTheSignedFieldsAndNoContentType) {
  for (const std::string token : {"", "session-token"}) {
    ScriptedHTTPServer server(Answer(200, "", {{"x-amz-version-id", "v1"}}));
    // The base URL ends in a slash and the key holds two in a row. The first must not double the
    // path's slash and the second must survive, giving /bucket/p//k.
    auto put = ClientOf(server.base() + "/", token)->PutObject(Context(), "bucket", "p//k", "hello");
    ASSERT_TRUE(put) << messageOf(put);
    EXPECT_EQ(put->version_id, "v1");
    const std::string head = server.requests().at(0);
    EXPECT_EQ(RequestLine(head), "PUT /bucket/p//k HTTP/1.1") << token;
    const auto names = Names(head);
    for (const char* want : {"host", "x-amz-date", "x-amz-content-sha256", "authorization", "content-length"}) {
      EXPECT_TRUE(Has(names, want)) << token << ": " << want << "\n" << head;
    }
    // libcurl can add these headers on its own, so their absence shows that the client suppresses
    // them.
    for (const char* never : {"content-type", "expect", "accept", "transfer-encoding"}) {
      EXPECT_FALSE(Has(names, never)) << token << ": " << never << "\n" << head;
    }
    EXPECT_EQ(Has(names, "x-amz-security-token"), !token.empty()) << token;
    // The SHA-256 of the body "hello" in hexadecimal.
    EXPECT_NE(head.find("x-amz-content-sha256: 2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\r\n"),
              std::string::npos)
        << head;
    EXPECT_NE(head.find("x-amz-date: 20130524T000000Z\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos) << head;
    // The signed names stand in sorted order, so the token's header comes last when there is one.
    const std::string signed_headers = token.empty() ? "host;x-amz-content-sha256;x-amz-date"
                                                     : "host;x-amz-content-sha256;x-amz-date;x-amz-security-token";
    EXPECT_NE(head.find("Credential=AKIDTEST/20130524/eu-west-1/s3/aws4_request, SignedHeaders=" + signed_headers +
                        ", Signature="),
              std::string::npos)
        << head;
    EXPECT_EQ(head.find("test-secret-never-shown"), std::string::npos);
  }
}

// The answer mixes three cases: an element with text, an empty one and a missing one. The empty
// VersionId of the first Version must arrive as empty text, while the missing Key of the second
// and the missing VersionId of the DeleteMarker must arrive as nothing.
TEST(S3Client, ListingKeepsAbsentElementsApartFromEmptyOnes) {
  ScriptedHTTPServer server(Answer(200,
                                   "<?xml version=\"1.0\"?><ListVersionsResult><IsTruncated>true</IsTruncated>"
                                   "<NextKeyMarker></NextKeyMarker>"
                                   "<Version><Key>a&amp;b</Key><VersionId></VersionId></Version>"
                                   "<DeleteMarker><Key>a</Key></DeleteMarker>"
                                   "<Version><VersionId>v2</VersionId></Version></ListVersionsResult>"));
  auto page = ClientOf(server.base())->ListObjectVersions(Context(), "bucket", "a", std::nullopt, std::nullopt);
  ASSERT_TRUE(page) << messageOf(page);
  EXPECT_EQ(page->is_truncated, true);
  EXPECT_EQ(page->next_key_marker, std::optional<std::string>(""));
  EXPECT_EQ(page->next_version_id_marker, std::nullopt);
  ASSERT_EQ(page->versions.size(), 2u);
  // The entity in a&amp;b is decoded by the time the key reaches the page.
  EXPECT_EQ(page->versions[0].key, "a&b");
  EXPECT_EQ(page->versions[0].version_id, std::optional<std::string>(""));
  EXPECT_EQ(page->versions[1].key, std::nullopt);
  ASSERT_EQ(page->delete_markers.size(), 1u);
  EXPECT_EQ(page->delete_markers[0].version_id, std::nullopt);
  // The parameters are sorted, versions is sent with an equals sign and no value, and neither
  // marker appears because both were nullopt.
  EXPECT_EQ(RequestLine(server.requests().at(0)), "GET /bucket?prefix=a&versions= HTTP/1.1");
}

TEST(S3Client, FailuresCarryStatusCodeAndTheTypedMissingError) {
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    std::optional<int> status;
    std::optional<std::string> code;
    bool missing;
  };
  // The last two cases fail after a 200, one on an unclosed root and one on a well-formed document
  // whose IsTruncated is no boolean. Both must still carry the status 200, and no code.
  const std::vector<Case> cases = {
      {"NoSuchKey", Answer(404, "<Error><Code>NoSuchKey</Code><Message>m</Message></Error>"), 404, "NoSuchKey", true},
      {"NoSuchBucket", Answer(404, "<Error><Code>NoSuchBucket</Code></Error>"), 404, "NoSuchBucket", true},
      {"SlowDown", Answer(503, "<Error><Code>SlowDown</Code></Error>"), 503, "SlowDown", false},
      {"no document", Answer(500, ""), 500, std::nullopt, false},
      {"malformed listing on 200", Answer(200, "<ListVersionsResult>"), 200, std::nullopt, false},
      {"bad IsTruncated", Answer(200, "<ListVersionsResult><IsTruncated>maybe</IsTruncated></ListVersionsResult>"), 200,
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    ScriptedHTTPServer server(c.answer);
    auto got = ClientOf(server.base())->ListObjectVersions(Context(), "bucket", "k", std::nullopt, std::nullopt);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(StatusOf(got.error()), c.status) << c.name << ": " << got.error().message();
    EXPECT_EQ(CodeOf(got.error()), c.code) << c.name;
    EXPECT_EQ(IsNoSuchKeyOrBucket(got.error()), c.missing) << c.name;
    // An answered failure must not pass for a deadline, since callers tell the two apart by these
    // kinds.
    EXPECT_FALSE(got.error().Is(kContextDomain, kDeadlineExceeded)) << c.name;
  }
}

TEST(S3Client, GetReadsThroughItsCapAndNotAtAllWhenDeclined) {
  ScriptedHTTPServer server(Answer(200, std::string(100000, 'b'), {{"x-amz-version-id", "v1"}}));
  auto client = ClientOf(server.base());
  // The body has 100000 bytes and the cap is 1001, so exactly 1001 come back. Stopping at the cap
  // is a success and sets no body_error.
  auto capped = client->GetObject(Context(), "bucket", "k", "v1", 1001, [](const auto&) { return true; });
  ASSERT_TRUE(capped) << messageOf(capped);
  EXPECT_TRUE(capped->body_read);
  EXPECT_EQ(capped->body.size(), 1001u);
  EXPECT_FALSE(capped->body_error);
  std::optional<std::string> seen;
  // The cap of 1 MiB exceeds the whole body, so an empty result can come only from the callback's
  // false.
  auto declined = client->GetObject(Context(), "bucket", "k", "v1", 1u << 20, [&](const auto& id) {
    seen = id;
    return false;
  });
  ASSERT_TRUE(declined) << messageOf(declined);
  EXPECT_EQ(seen, "v1");
  EXPECT_FALSE(declined->body_read);
  EXPECT_TRUE(declined->body.empty());
  EXPECT_EQ(RequestLine(server.requests().at(1)), "GET /bucket/k?versionId=v1 HTTP/1.1");
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer reserves terabytes of address space at start.
constexpr bool kAddressSpaceLimits = false;
#else
constexpr bool kAddressSpaceLimits = true;
#endif

// The address space this process has mapped, in bytes.
std::size_t MappedBytes() {
  std::size_t pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    // The first number in statm is the total size of the mappings, counted in pages.
    if (std::fscanf(f, "%zu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Run by the test below in a fresh process (the test program started
// again), so that no heap memory earlier tests freed is there to serve the
// reading: lists at endpoint under a limit of 38 MiB more than the process
// holds once the libraries are loaded (by a listing at warm), and ends with
// 0 when an allocation failure reached it as std::bad_alloc, 11 when the
// listing was read whole, 12 on a failure value, 13 on another exception.
[[noreturn]] void ListUnderALimit(const std::string& endpoint, const std::string& warm) {
  // This listing comes before the measurement, so what it loads and maps is part of the base and
  // not charged to the 38 MiB.
  if (!ClientOf(warm)->ListObjectVersions(Context(), "bucket", "k", std::nullopt, std::nullopt)) ::_exit(14);
  auto client = ClientOf(endpoint);
  // Every large block mapped afresh, so that each counts against the limit.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Of the 38 MiB, the answer takes 16 and the reader's copy 15, which leaves about 7, too little
  // for another 15 MiB copy of the key.
  const rlim_t limit = MappedBytes() + (rlim_t{38} << 20);
  const rlimit rl{limit, limit};
  if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(10);
  try {
    auto page = client->ListObjectVersions(Context(), "bucket", "k", std::nullopt, std::nullopt);
    ::_exit(page ? 11 : 12);
  } catch (const std::bad_alloc&) {
    ::_exit(0);
  } catch (...) {
    ::_exit(13);
  }
}

TEST(S3Client, AnAllocationFailureInsideTheXMLReaderReachesTheCaller) {
  if (!kAddressSpaceLimits) GTEST_SKIP() << "the sanitizers need an unlimited address space";
  constexpr char kEndpoint[] = "MORVAK_TEST_LISTING_ENDPOINT";
  constexpr char kWarm[] = "MORVAK_TEST_LISTING_WARM";
  // The variable is set only in the process started below, which ends inside ListUnderALimit. The
  // parent finds it unset and goes on.
  if (const char* endpoint = std::getenv(kEndpoint)) ListUnderALimit(endpoint, std::getenv(kWarm));
  // A listing with a key of 15 MiB, read under a limit that holds the
  // answer (16 MiB as read) and the reader's copy of it (15 MiB), but not
  // the key's own copy made in the listing's sink.
  std::string listing = "<ListVersionsResult><Version><Key>";
  listing.append(15u << 20, 'k');
  listing += "</Key></Version></ListVersionsResult>";
  ScriptedHTTPServer server(Answer(200, listing));
  ScriptedHTTPServer small(Answer(200, "<ListVersionsResult/>"));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // The filter keeps the new process to this one test, so no other test allocates there first.
  std::vector<std::string> words = {self, "--gtest_filter=S3Client.AnAllocationFailureInsideTheXMLReaderReachesTheCaller"};
  std::vector<std::string> env = {std::string(kEndpoint) + "=" + server.base(),
                                  std::string(kWarm) + "=" + small.base()};
  // These arrays point into the strings of words and env, which must stay unchanged until execve.
  // They are built before the fork, so the child makes nothing but system calls before it is
  // replaced.
  std::vector<char*> argv, envp;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child's standard output is discarded, so its test report does not mix with the parent's.
    // Standard error stays open.
    const int null = ::open("/dev/null", O_WRONLY);
    if (null < 0 || ::dup2(null, 1) < 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An exception that met a noexcept boundary would end the child by a signal, so this is checked
  // before the exit status is read.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(S3Client, EndpointMustBeHttpWithAHost) {
  // In turn: nothing at all, no scheme, a scheme other than http or https, a query, and user
  // information.
  for (const std::string bad : {"", "127.0.0.1:9000", "ftp://host", "http://host/?q=1", "http://user:pw@host"}) {
    Options o;
    o.endpoint = bad;
    EXPECT_FALSE(NewClient(o)) << bad;
  }
  Options o;
  // A port and a base path with a trailing slash are accepted. The host need not exist, as making
  // a client contacts nothing.
  o.endpoint = "https://s3.example.net:8443/base/";
  EXPECT_TRUE(NewClient(o));
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::s3
