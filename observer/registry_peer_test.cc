// The registry reader against Debian's docker-registry, plain and in token
// mode. Both peers are started here and stopped by their process ids.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "observer/oci.h"
#include "platform/http.h"
#include "testsupport/registry_peer.h"
#include "testsupport/temp_dir.h"

namespace morvak::observer {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::RegistryPeer;
using testsupport::TempDir;
using testsupport::TokenIssuer;

// CI installs docker-registry, so there a missing program fails; elsewhere
// the tests skip with the reason.
std::optional<std::string> RegistryProgramOrSkip() {
  auto program = testsupport::FindProgram("docker-registry");
  if (!program) {
    const char* ci = std::getenv("CI");
    // Only the exact word "true" counts as CI. With the variable unset or holding anything else,
    // no failure is recorded and the caller merely skips.
    if (ci != nullptr && std::string_view(ci) == "true") {
      // ADD_FAILURE does not leave the function, so the empty result still reaches the macro below
      // and the test skips as well. gtest reports a test that both failed and skipped as failed.
      ADD_FAILURE() << "docker-registry is not installed (Debian package docker-registry); CI must have it";
    }
  }
  return program;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, and that
// has to be the test body. The closing static_assert takes the semicolon written after each use.
#define REQUIRE_REGISTRY(var)                                                                   \
  const auto var = RegistryProgramOrSkip();                                                     \
  if (!var) GTEST_SKIP() << "docker-registry is not installed (apt-get install docker-registry)"; \
  static_assert(true)

// What the registry should report for each tag. An empty string marks a push that failed, so the
// tests assert that a digest is not empty before they compare with it.
struct Fixture {
  std::string oci_digest;
  std::string docker_digest;
};

// Pushes a config and a layer blob, then an OCI image manifest under "oci"
// and a Docker v2 manifest under "docker", into team/app.
Fixture Push(const std::string& base) {
  Fixture f;
  std::string why;
  const std::string config = R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]}})";
  const std::string layer = "morvak test layer bytes";
  const auto cd = testsupport::PushBlob(base, "team/app", config, &why);
  // EXPECT and not ASSERT here and below: a fatal gtest assertion can only stand in a function
  // returning void.
  EXPECT_TRUE(cd) << why;
  const auto ld = testsupport::PushBlob(base, "team/app", layer, &why);
  EXPECT_TRUE(ld) << why;
  // The manifests dereference both blob digests, so a failed blob push has to end here, with both
  // fields still empty.
  if (!cd || !ld) return f;
  // Both manifests name the same two blobs and differ only in their media types, which is enough
  // to give them different bytes and so different digests. The sizes are the byte lengths of the
  // pushed strings, 23 for the layer.
  auto manifest = [&](const std::string& type, const std::string& config_type, const std::string& layer_type) {
    return R"({"schemaVersion":2,"mediaType":")" + type + R"(","config":{"mediaType":")" + config_type +
           R"(","digest":")" + *cd + R"(","size":)" + std::to_string(config.size()) +
           R"(},"layers":[{"mediaType":")" + layer_type + R"(","digest":")" + *ld + R"(","size":)" +
           std::to_string(layer.size()) + "}]}";
  };
  const auto oci = testsupport::PushManifest(
      base, "team/app", "oci", "application/vnd.oci.image.manifest.v1+json",
      manifest("application/vnd.oci.image.manifest.v1+json", "application/vnd.oci.image.config.v1+json",
               "application/vnd.oci.image.layer.v1.tar"),
      &why);
  EXPECT_TRUE(oci) << why;
  const auto docker = testsupport::PushManifest(
      base, "team/app", "docker", "application/vnd.docker.distribution.manifest.v2+json",
      manifest("application/vnd.docker.distribution.manifest.v2+json", "application/vnd.docker.container.image.v1+json",
               "application/vnd.docker.image.rootfs.diff.tar.gzip"),
      &why);
  EXPECT_TRUE(docker) << why;
  f.oci_digest = oci.value_or("");
  f.docker_digest = docker.value_or("");
  return f;
}

// A reader whose time limit is far above what any read of a peer needs,
// however loaded the machine.
Result<std::unique_ptr<ociRegistry>> Reader(const std::string& base, std::string_view user, std::string_view secret) {
  return newOCIRegistry(base, user, secret,
                        http::NewClient({.time_limit = std::chrono::minutes(10), .resolve = {}, .clock = nullptr}));
}

// A file that cannot be opened reads as an empty string, so this can be used in a failure message
// even when a peer never wrote its log.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RegistryPeer, ReadsPushedManifestsWithoutCredentials) {
  REQUIRE_REGISTRY(program);
  // Declared before the peers and so destroyed after them, as they work inside this directory.
  TempDir dir;
  dir.Dir("storage");
  RegistryPeer registry(*program, dir.at("storage"), dir.path(), std::nullopt);
  ASSERT_TRUE(registry.started()) << ReadAll(registry.log_path());
  const Fixture f = Push(registry.base());
  ASSERT_FALSE(f.oci_digest.empty());
  ASSERT_FALSE(f.docker_digest.empty());
  // With equal digests the loop below would pass even for a reader that ignored the tag.
  EXPECT_NE(f.oci_digest, f.docker_digest);

  // This peer asks for no token, so the reads have to succeed although the secret means nothing to
  // it.
  auto reader = Reader(registry.base(), "", "unused");
  ASSERT_TRUE(reader);
  for (const auto& [tag, want] : {std::pair{"oci", f.oci_digest}, std::pair{"docker", f.docker_digest}}) {
    auto got = (*reader)->ManifestDigest(Context(), "team/app", tag);
    ASSERT_TRUE(got) << tag << ": " << got.error().message();
    EXPECT_EQ(got->value, want) << tag;
    EXPECT_EQ("sha256:" + got->evidence, want) << tag;
  }
  auto unknown = (*reader)->ManifestDigest(Context(), "team/app", "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), registry.base() + " answered 404 for /v2/team/app/manifests/nope");
}

TEST(RegistryPeer, ReadsThroughATokenExchange) {
  REQUIRE_REGISTRY(program);
  TempDir dir;
  dir.Dir("storage");
  // Both registries work on the same storage directory: the images go in through this one, which
  // needs no token, and are read back through the guarded one.
  RegistryPeer plain(*program, dir.at("storage"), dir.path(), std::nullopt);
  ASSERT_TRUE(plain.started()) << ReadAll(plain.log_path());
  const Fixture f = Push(plain.base());
  ASSERT_FALSE(f.oci_digest.empty());

  TokenIssuer issuer(testsupport::TokenIssuerScript(), dir.path(), "morvak-test-issuer");
  ASSERT_TRUE(issuer.started()) << ReadAll(dir.at("issuer.out")) << ReadAll(dir.at("openssl.log"));
  // The issuer name repeats the one TokenIssuer was started with, and the service name comes back
  // in the query of every token request expected below.
  RegistryPeer guarded(*program, dir.at("storage"), dir.path(),
                       RegistryPeer::TokenAuth{issuer.realm(), "morvak-test-registry", "morvak-test-issuer",
                                               issuer.cert_path()});
  ASSERT_TRUE(guarded.started()) << ReadAll(guarded.log_path());

  struct Case {
    const char* name;
    std::string user;
    std::string tag;
    std::string want;
    // The token request as the issuer logs it. It is compared as text, so the order of the
    // parameters counts: error, scope, service. Decoded, the scope reads repository:team/app:pull.
    std::string token_url;
    // An empty string expects the log to show an empty authorization value.
    std::string token_auth;
  };
  const std::vector<Case> cases = {
      // The secret goes as a bearer token, which the registry refuses as
      // invalid: its error travels in the token query.
      {"no user", "", "oci", f.oci_digest,
       "/token?error=invalid_token&scope=repository%3Ateam%2Fapp%3Apull&service=morvak-test-registry", ""},
      // Basic credentials draw a challenge without an error.
      {"user", "u", "docker", f.docker_digest,
       "/token?scope=repository%3Ateam%2Fapp%3Apull&service=morvak-test-registry", "Basic dTpzM2NyZXQ="},
  };
  // The issuer's log runs on across the cases, so the expected length grows with each read: 1 line
  // after the first case, 2 after the second. A reader asking twice for a token would break the
  // count.
  std::size_t lines = 0;
  for (const auto& c : cases) {
    auto reader = Reader(guarded.base(), c.user, "s3cret");
    ASSERT_TRUE(reader) << c.name;
    auto got = (*reader)->ManifestDigest(Context(), "team/app", c.tag);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message() << "\n" << ReadAll(guarded.log_path());
    EXPECT_EQ(got->value, c.want) << c.name;
    // One token request per read, with the credentials it is to carry.
    std::vector<std::string> log;
    std::istringstream in(ReadAll(issuer.log_path()));
    for (std::string line; std::getline(in, line);) log.push_back(line);
    ASSERT_EQ(log.size(), ++lines) << c.name;
    const std::string& last = log.back();
    // The pattern includes the closing quote, so a URL with a further parameter at its end does
    // not match.
    EXPECT_NE(last.find("\"url\": \"" + c.token_url + "\""), std::string::npos) << c.name << ": " << last;
    EXPECT_NE(last.find("\"authorization\": \"" + c.token_auth + "\""), std::string::npos) << c.name << ": " << last;
  }
  // An unknown tag behind the exchange is still the registry's 404.
  auto direct = Reader(guarded.base(), "", "s3cret");
  ASSERT_TRUE(direct);
  auto none = (*direct)->ManifestDigest(Context(), "team/app", "nope");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), guarded.base() + " answered 404 for /v2/team/app/manifests/nope");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::observer
