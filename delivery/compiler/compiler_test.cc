/*
 * Checks which refusals NewCompiler makes first and which lookup tables a built compiler holds.
 * Refusals are compared as exact text through messageOf, which gives an empty string on success.
 * The last test runs the shared fixtures through the input validators, so a malformed fixture
 * shows up here and not as a puzzling failure in another test.
 */
#include <gtest/gtest.h>

#include <string>

#include "delivery/compiler/compiler.h"
#include "delivery/json/canonical.h"
#include "testsupport/compiler_fixture.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

TEST(NewCompiler, EngineIsCheckedFirst) {
  Policy broken = fixture::compilerPolicy();
  broken.spec.catalogPath = "";
  // 63 characters is one short of the 64 hex digits of a SHA-256 digest, and 64 capital letters
  // have the length but not the case.
  for (const std::string& engine : {std::string(64, '0'), std::string(63, 'a'), std::string(64, 'A'), std::string()}) {
    EXPECT_EQ(messageOf(NewCompiler(engine, {}, broken)),
              "delivery engine \"" + engine + "\" is not a full nonzero lowercase SHA-256 digest")
        << engine;
  }
}

TEST(NewCompiler, PolicyRecordBound) {
  // Grow one text so the policy's canonical JSON lands on the bound or one
  // byte past it; the bound is checked before the policy's own rules.
  const auto sized = [](std::int64_t target) {
    Policy p = fixture::compilerPolicy();
    const std::int64_t now = *canonicalJSONSize(p, kMaxRecordBytes);
    // Canonical JSON writes each 'x' as one unescaped byte, so target - now characters close the
    // gap exactly. The target must not be below the current size, or the cast would turn a
    // negative gap into a huge count.
    p.spec.catalogPath += std::string(static_cast<std::size_t>(target - now), 'x');
    EXPECT_EQ(*canonicalJSONSize(p, kMaxRecordBytes), target);
    return p;
  };
  EXPECT_EQ(messageOf(NewCompiler(fixture::kEngine, {}, sized(1048577))),
            "active delivery policy exceeds its semantic record bound: canonical JSON exceeds 1048576 bytes");
  // At exactly 1048576 bytes the policy is still refused, but by a later rule, so the test asks
  // only for some message that is not the size one.
  const std::string atBound = messageOf(NewCompiler(fixture::kEngine, {}, sized(1048576)));
  EXPECT_NE(atBound, "");
  EXPECT_EQ(atBound.find("semantic record bound"), std::string::npos) << atBound;
}

TEST(NewCompiler, TablesFromTheCanonicalPolicy) {
  const Policy p = fixture::compilerPolicy();
  auto c = NewCompiler(fixture::kEngine, {}, p);
  ASSERT_TRUE(c) << messageOf(c);
  EXPECT_EQ(c->Engine(), fixture::kEngine);
  EXPECT_EQ(c->PolicyID(), *PolicyIdentity(p));
  EXPECT_EQ(*canonicalJSON(c->policy), *canonicalJSON(canonicalPolicy(p)));
  ASSERT_EQ(c->versionPolicies.size(), 2u);
  EXPECT_EQ(c->versionPolicies.at("semver")->Scheme(), "semver");
  EXPECT_EQ(c->versionPolicies.at("counter")->Scheme(), "counter");
  EXPECT_EQ(c->versionPolicies.at("counter")->ID(), "counter");
  EXPECT_EQ(c->actions.size(), 2u);
  EXPECT_TRUE(c->observers.contains("forge"));
  // Members in the canonical (ascending) order.
  EXPECT_EQ(c->bootstrapGroups.at("core").members, (json::List<std::string>{"api", "db"}));
  EXPECT_EQ(c->authorities.at("executors").component, "platform");
  EXPECT_TRUE(c->authorityIndex.contains("policy/x"));
  EXPECT_TRUE(c->noEffectPath("docs/a"));
  // Guards against matching by bare leading letters, which "docsx" shares with "docs/a".
  EXPECT_FALSE(c->noEffectPath("docsx"));
  EXPECT_TRUE(c->materializerIndex.contains("deploy/coords/web"));
}


// The compiler's tests stand on these; the input rules must accept them.
TEST(CompilerFixture, DeclarationsAreValid) {
  for (const Catalog& c : {fixture::compilerCatalog(), fixture::quietCatalog()}) {
    EXPECT_EQ(messageOf(validateCatalog(c)), "");
  }
  CompileInput in = fixture::compileInput(fixture::quietCatalog(), fixture::quietCatalog(), std::string(64, 'a'));
  // The cursors are out of component order on purpose or not, but the state is still expected to
  // pass.
  in.spec.prior.spec.coordinates = {{"web", "3"}, {"api", "1.0.0"}};
  EXPECT_EQ(messageOf(validateStateProjection(in.spec.prior)), "");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
