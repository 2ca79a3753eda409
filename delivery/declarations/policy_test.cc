/*
 * Holds the policy rules to their exact messages, and the canonical copy and the identities to
 * fixed digests. Many tests copy fixture(), one valid policy decoded once, change a part of it and
 * compare the whole message, the empty text meaning accepted. Several loop over the tables the
 * code itself is built from, so rows added there are exercised too. The rest cover the document
 * and record roads, the helpers and the map of version policies. Expectations lean on what stands
 * at which index of the fixture, so a change to the fixture reaches many of them.
 */
#include "delivery/declarations/policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "delivery/declarations/version.h"
#include "delivery/json/jsonschema.h"
#include "delivery/json/strict.h"
#include "delivery/records/limits.h"
#include "delivery/records/literals.h"
#include "delivery/records/record.h"
#include "delivery/records/validate.h"
#include "testsupport/messages.h"
#include "testsupport/policy_fixture.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// The types an observer check may expect, as its refusal lists them.
const std::string kObservedTail = " (accepted: digest, semver, string, boolean, counter, integer, git-object)";

using fixture::kPolicyFixture;
constexpr const char* kFixture = kPolicyFixture;

// The identities of kFixture as written and of its canonical copy, worked
// out apart from this code.
const std::string kFixtureRecordIdentity = "5502b1c722eb5dc9018359e10929e60836152475acf35f3a121592f7a091ab24";
// The two digests differ because the fixture's lists are not all in canonical order: "deploy"
// stands before "build". Any change to the fixture's content changes both.
const std::string kFixtureContentIdentity = "a4589e3ba0d446d9c3562ed2acd53a709b32ab5f6486ead28f0c418f7670ef54";

// Decoded on the first call and shared afterwards, which is why it is returned const and tests
// change a copy. If decoding fails, the failure is recorded and an empty Policy stands in, so the
// missing result is not dereferenced.
const Policy& fixture() {
  static const Policy policy = [] {
    auto decoded = DecodePolicy(kFixture);
    EXPECT_TRUE(decoded) << messageOf(decoded);
    return decoded ? *decoded : Policy{};
  }();
  return policy;
}

template <class T>
json::List<T> repeated(const T& value, std::size_t n) {
  return json::List<T>(std::vector<T>(n, value));
}

// T is deduced from the list, so the table macros below can call this for lists of differing entry
// types. The old content is replaced by default entries, which the rules on entries refuse.
template <class T>
void resized(json::List<T>& list, std::size_t n) {
  list = repeated(T{}, n);
}

// These name the fixture's first action and first observer by position. After a test erases the
// first action, deploy(p) would give another one.
ActionPolicy& deploy(Policy& p) { return p.spec.actions[0]; }
ObserverPolicy& registry(Policy& p) { return p.spec.observers[0]; }

// The observation types and the version policies' schemes follow the
// value-type table and the coordinate schemes row by row.
TEST(ValidatePolicy, TypesAndSchemesFollowTheTables) {
  // The expectation asks for a literal and no secret, while kObservedTypes is chosen by bounds and
  // secret; the loop thus checks that the two ways of choosing agree on every row.
  for (const ValueType& t : kValueTypeTable) {
    Policy p = fixture();
    // checks[0] can take any observable type because no template of the fixture depends on it.
    // checks[1], the manifest check, could not: a predicate expects a digest from it.
    registry(p).checks[0].expectedType = t.name;
    // An observation reports one literal, never a secret.
    EXPECT_EQ(messageOf(validatePolicy(p)),
              t.literal != nullptr && !t.secret
                  ? ""
                  : "observers[0].checks[0].expectedType \"" + std::string(t.name) +
                        "\" is unsupported for an observation" + kObservedTail)
        << t.name;
  }
  // The policy stays valid under either kind of scheme, so an empty message shows that validation
  // accepts each name in the table.
  for (const CoordinateScheme& s : kCoordinateSchemes) {
    Policy p = fixture();
    p.spec.versionPolicies[1].scheme = s.name;
    EXPECT_EQ(messageOf(validatePolicy(p)), "") << s.name;
  }
}

TEST(DecodePolicy, KeepsTheDocumentOrder) {
  const Policy& p = fixture();
  ASSERT_EQ(p.spec.actions.size(), 2u);
  // "build" would come first in sorted order, so this index shows that decoding leaves the actions
  // as written.
  EXPECT_EQ(p.spec.actions[0].id, "deploy");
  // Bytewise, "README.md" sorts before "docs", as R is 82 and d is 100. Finding "docs" first rules
  // out sorting on the way in.
  EXPECT_EQ(p.spec.noEffectPrefixes, json::List<std::string>({"docs", "README.md"}));
  EXPECT_EQ(p.spec.authorityPrefixes[1].class_, "executor");
  EXPECT_EQ(p.spec.limits, kHardLimits);
}

TEST(DecodePolicy, Refusals) {
  // The two sizes just outside the range, 0 and 1048577. Neither input is JSON, so the messages
  // also show that the size rule answers before the decoder.
  EXPECT_EQ(messageOf(DecodePolicy("")), "delivery policy size 0 is outside 1..1048576 bytes");
  EXPECT_EQ(messageOf(DecodePolicy(std::string(1048577, ' '))),
            "delivery policy size 1048577 is outside 1..1048576 bytes");

  std::string missing = kFixture;
  // 13 is the length of the key with its quotes. The text stays well-formed JSON, so what the
  // strict decoder refuses is the changed key.
  missing.replace(missing.find("\"catalogPath\""), 13, "\"catalogPaths\"");
  auto undeclared = DecodePolicy(missing);
  ASSERT_FALSE(undeclared);
  // Just the prefix is compared, since the rest is the decoder's own wording. The cause checked
  // next shows that the original error was wrapped and not flattened to text.
  EXPECT_TRUE(undeclared.error().message().starts_with("decoding delivery policy: ")) << messageOf(undeclared);
  EXPECT_NE(undeclared.error().cause(), nullptr);

  // The rules' first message, unwrapped.
  std::string wrongKind = kFixture;
  // 16 covers the word and both quotes. The document still decodes, so the refusal comes from
  // validatePolicy and has no "decoding" prefix.
  wrongKind.replace(wrongKind.find("\"DeliveryPolicy\""), 16, "\"Policy\"");
  EXPECT_EQ(messageOf(DecodePolicy(wrongKind)),
            "delivery policy kind \"Policy\" is unsupported (accepted: DeliveryPolicy)");
}

// The document road and the record road each keep their own first message.
TEST(DecodePolicy, WrongApiVersionOnBothRoads) {
  std::string old = kFixture;
  // 15 is the length of the version text without its quotes, which stay in place.
  old.replace(old.find("morvak/v1alpha2"), 15, "morvak/v1alpha1");
  EXPECT_EQ(messageOf(DecodePolicy(old)),
            "delivery policy apiVersion \"morvak/v1alpha1\" is unsupported (accepted: morvak/v1alpha2)");

  // This record breaks two rules, version and null list, to show that the envelope is checked
  // first. The record wording starts with "DeliveryPolicy", the document wording above with
  // "delivery policy".
  Policy record = fixture();
  record.apiVersion = "morvak/v1alpha1";
  record.spec.noEffectPrefixes.SetNull();
  EXPECT_EQ(messageOf(record.validateRecord()),
            "DeliveryPolicy apiVersion \"morvak/v1alpha1\" is unsupported (accepted: morvak/v1alpha2)");
  // Encoding refuses an invalid record with the same text as validateRecord, with nothing added
  // around it.
  EXPECT_EQ(messageOf(EncodeRecord(&record)),
            "DeliveryPolicy apiVersion \"morvak/v1alpha1\" is unsupported (accepted: morvak/v1alpha2)");

  Policy wrongKind = fixture();
  wrongKind.kind = "RepositoryCatalog";
  EXPECT_EQ(messageOf(wrongKind.validateRecord()), "record kind \"RepositoryCatalog\" is not \"DeliveryPolicy\"");
  // With a sound envelope the null list is what remains to be refused.
  Policy nullList = fixture();
  nullList.spec.trustedArtifacts.SetNull();
  EXPECT_EQ(messageOf(nullList.validateRecord()), "delivery policy arrays must be explicit");
}

// Each list of a policy and of an action is bounded by the ceiling its row
// of kPolicyListCeilings or kActionListCeilings names: one entry over it is
// refused before any entry is read; at it, what is refused is an entry, not
// the list's length.
TEST(ValidatePolicy, EachListIsBoundedByTheCeilingOfItsRow) {
  // Ties a list's name to a function that resizes it. The lambdas below capture nothing, so they
  // convert to plain function pointers.
  struct Setter {
    std::string_view list;
    void (*set)(Policy&, std::size_t);
  };
// #list turns the member's name into text, which is later compared with the name in the ceiling
// row; a setter can then not be paired with another list's row unnoticed.
#define MORVAK_TEST_POLICY_LIST_(list, limit, order) {#list, [](Policy& p, std::size_t n) { resized(p.spec.list, n); }},
#define MORVAK_TEST_ACTION_LIST_(list, limit) {#list, [](Policy& p, std::size_t n) { resized(deploy(p).list, n); }},
  const Setter policyLists[] = {MORVAK_POLICY_LIST_CEILINGS(MORVAK_TEST_POLICY_LIST_)};
  const Setter actionLists[] = {MORVAK_ACTION_LIST_CEILINGS(MORVAK_TEST_ACTION_LIST_)};
#undef MORVAK_TEST_POLICY_LIST_
#undef MORVAK_TEST_ACTION_LIST_
  const std::string deployId = fixture().spec.actions[0].id;
  // Gives the refusal expected one entry over the ceiling. Action lists share one message naming
  // the action, trustedArtifacts gives its count, and the other policy lists share a general
  // message.
  const auto over = [&](bool action, std::string_view list, std::size_t ceiling) -> std::string {
    if (action) return "action \"" + deployId + "\" exceeds an active policy collection bound";
    if (list == "trustedArtifacts") {
      return "delivery policy trustedArtifacts has " + std::to_string(ceiling + 1) + " entries, limit " +
             std::to_string(ceiling);
    }
    return "delivery policy contains a collection outside its active limits";
  };
  // An ASSERT inside this lambda leaves the lambda alone, so a failure among the policy lists does
  // not keep the action lists from being tested.
  const auto holds = [&](bool action, std::span<const Setter> setters, std::span<const ListCeiling> rows) {
    ASSERT_EQ(setters.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const ListCeiling& row = rows[i];
      ASSERT_EQ(setters[i].list, row.list);
      // The row names its limit by text. Looking that up in kLimitRows checks that the name exists
      // and that both tables give the same ceiling.
      const auto limit = std::ranges::find(kLimitRows, row.limit, &LimitRow::name);
      ASSERT_NE(limit, std::end(kLimitRows)) << row.list;
      EXPECT_EQ(row.ceiling, limit->ceiling) << row.list;
      const std::size_t ceiling = static_cast<std::size_t>(row.ceiling);
      const std::string refused = over(action, row.list, ceiling);
      Policy p = fixture();
      setters[i].set(p, ceiling + 1);
      EXPECT_EQ(messageOf(validatePolicy(p)), refused) << row.list;
      // The same copy can be used again because the setter replaces the whole list.
      setters[i].set(p, ceiling);
      const std::string at = messageOf(validatePolicy(p));
      // At the ceiling the length passes, but the default entries break another rule. The message
      // must therefore be neither the length refusal nor empty; an empty one would mean that the
      // entries were not read.
      EXPECT_NE(at, refused) << row.list;
      EXPECT_NE(at, "") << row.list;
    }
  };
  holds(false, policyLists, kPolicyListCeilings);
  holds(true, actionLists, kActionListCeilings);
}

// The cases run roughly in the order of the checks. Those that break several rules at once pin
// down which is reported first, so moving a check in validatePolicy can fail here even when every
// rule still holds.
TEST(ValidatePolicy, EachRuleInStepOrder) {
  // If the fixture itself were refused, the cases below would report its fault and not their own,
  // so the test stops here.
  ASSERT_EQ(messageOf(validatePolicy(fixture())), "");
  const std::string hex1(64, '1');
  struct Case {
    std::string name;
    std::function<void(Policy&)> mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"apiVersion before everything",
       [](Policy& p) {
         // Five parts are broken and the version alone is reported, which fixes it as the first
         // check.
         p.apiVersion = "v1";
         p.kind = "";
         p.spec.catalogPath = "";
         p.spec.actions.SetNull();
         p.spec.limits = {};
       },
       "delivery policy apiVersion \"v1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", [](Policy& p) { p.kind = "Policy"; },
       "delivery policy kind \"Policy\" is unsupported (accepted: DeliveryPolicy)"},
      {"catalog path", [](Policy& p) { p.spec.catalogPath = "/x"; },
       "delivery policy catalogPath \"/x\" is not a canonical repository path"},
      {"unknown changes", [](Policy& p) { p.spec.unknownChanges = "ignore"; },
       "delivery policy unknownChanges \"ignore\" is unsupported (accepted: refuse, all)"},
      {"null list", [](Policy& p) { p.spec.noEffectPrefixes.SetNull(); }, "delivery policy arrays must be explicit"},
      // Limits come before the lists they might bound.
      {"limit before list ceilings",
       [](Policy& p) {
         // Three faults: two limits out of range and a list one over its ceiling of 16384. The
         // first limit is named, so limits are validated before any list is measured.
         p.spec.limits.maxChanges = 0;
         p.spec.limits.maxBootstrapSize = 257;
         p.spec.noEffectPrefixes = repeated<std::string>("", 16385);
       },
       "delivery policy maxChanges 0 is outside 1..16384"},
      {"limit over its ceiling", [](Policy& p) { p.spec.limits.maxLocks = 129; },
       "delivery policy maxLocks 129 is outside 1..128"},
      {"negative limit", [](Policy& p) { p.spec.limits.maxDebt = -1; },
       "delivery policy maxDebt -1 is outside 1..4096"},
      {"plan bytes over", [](Policy& p) { p.spec.limits.maxPlanBytes = 8388609; },
       "delivery policy maxPlanBytes 8388609 is outside 1..8388608"},
      // Far over a ceiling: one message, whatever the entries hold.
      {"16385 no-effect prefixes", [](Policy& p) { p.spec.noEffectPrefixes = repeated<std::string>("", 16385); },
       "delivery policy contains a collection outside its active limits"},
      {"8193 actions", [](Policy& p) { p.spec.actions = repeated(ActionPolicy{}, 8193); },
       "delivery policy contains a collection outside its active limits"},
      {"257 observers", [](Policy& p) { p.spec.observers = repeated(ObserverPolicy{}, 257); },
       "delivery policy contains a collection outside its active limits"},
      {"1025 bootstrap groups before artifacts",
       [](Policy& p) {
         // Both lists are one over 1024. The general message wins because the artifacts are
         // measured after the loop over the other lists.
         p.spec.bootstrapGroups = repeated(BootstrapGroupPolicy{}, 1025);
         p.spec.trustedArtifacts = repeated(RecordRef{}, 1025);
       },
       "delivery policy contains a collection outside its active limits"},
      {"1025 trusted artifacts", [](Policy& p) { p.spec.trustedArtifacts = repeated(RecordRef{}, 1025); },
       "delivery policy trustedArtifacts has 1025 entries, limit 1024"},
      {"artifacts out of order",
       [](Policy& p) { std::swap(p.spec.trustedArtifacts[0], p.spec.trustedArtifacts[1]); },
       "delivery policy trustedArtifacts is not in strictly ascending canonical order at 1"},
      {"artifact of another kind", [](Policy& p) { p.spec.trustedArtifacts[0].kind = "DeliveryPolicy"; },
       "delivery policy trustedArtifacts[0].kind \"DeliveryPolicy\" is not one of TrustedArtifact"},
      {"no-effect repeat", [](Policy& p) { p.spec.noEffectPrefixes.push_back("docs"); },
       "noEffectPrefixes repeats \"docs\""},
      {"materializer path", [](Policy& p) { p.spec.materializerPaths[1] = "a//b"; },
       "materializerPaths[1] \"a//b\" is not a canonical repository path"},
      {"authority path", [](Policy& p) { p.spec.authorityPrefixes[1].path = "exec utors"; },
       "authorityPrefixes[1].path \"exec utors\" contains a non-portable character"},
      {"authority repeat", [](Policy& p) { p.spec.authorityPrefixes[1].path = "policy"; },
       "delivery policy repeats authority prefix \"policy\""},
      {"authority class", [](Policy& p) { p.spec.authorityPrefixes[1].class_ = "root"; },
       "authorityPrefixes[1].class \"root\" is unsupported (accepted: policy, executor, classifier, observer, trust, "
       "materializer)"},
      {"authority component", [](Policy& p) { p.spec.authorityPrefixes[0].component = "Platform"; },
       "authorityPrefixes[0].component \"Platform\" is not a canonical identifier"},
      {"snapshot stage before output",
       [](Policy& p) {
         // The component is left valid, so of the two empty fields the stage, which is checked
         // before the output, is the one named.
         p.spec.policySnapshot.stage = "";
         p.spec.policySnapshot.output = "";
       },
       "delivery policy policySnapshot.stage \"\" is not a canonical identifier"},
      {"authority overlap, longer first",
       [](Policy& p) {
         // The document gives the longer path first, yet the message names "a" first, because
         // checkPaths works on a sorted copy.
         p.spec.authorityPrefixes[0].path = "a/b";
         p.spec.authorityPrefixes[1].path = "a";
       },
       "authority prefixes \"a\" and \"a/b\" overlap"},
      {"authority overlap, shorter first",
       [](Policy& p) {
         // The same pair the other way round must give the same text as the case above.
         p.spec.authorityPrefixes[0].path = "a";
         p.spec.authorityPrefixes[1].path = "a/b";
       },
       "authority prefixes \"a\" and \"a/b\" overlap"},
      {"authority over catalog path",
       [](Policy& p) {
         // The catalog path "x" meets both an authority prefix beneath it and an equal
         // materializer path. The authority prefix is asked about first, and the overlap counts
         // although the prefix is the longer of the two.
         p.spec.catalogPath = "x";
         p.spec.authorityPrefixes[0].path = "x/y";
         p.spec.materializerPaths[0] = "x";
       },
       "authority prefix \"x/y\" overlaps catalog path \"x\""},
      {"materializer over catalog path",
       [](Policy& p) {
         // Both lists now hold the parent of the catalog path; the materializer path is compared
         // with it before the no-effect prefix.
         p.spec.materializerPaths[0] = ".morvak";
         p.spec.noEffectPrefixes[0] = ".morvak";
       },
       "materializer path \".morvak\" overlaps catalog path \".morvak/catalog\""},
      {"no-effect over catalog path", [](Policy& p) { p.spec.noEffectPrefixes[0] = ".morvak/catalog/old"; },
       "no-effect prefix \".morvak/catalog/old\" overlaps catalog path \".morvak/catalog\""},
      // The shallowest prefix over the path, else the smallest beneath it.
      {"no-effect ancestor of catalog path first",
       [](Policy& p) { p.spec.noEffectPrefixes = {".morvak/catalog/old", ".morvak/catalog", ".morvak"}; },
       "no-effect prefix \".morvak\" overlaps catalog path \".morvak/catalog\""},
      {"no-effect smallest beneath catalog path",
       [](Policy& p) { p.spec.noEffectPrefixes = {".morvak/catalog/z", ".morvak/catalogs", ".morvak/catalog/b"}; },
       "no-effect prefix \".morvak/catalog/b\" overlaps catalog path \".morvak/catalog\""},
      {"authority over materializer",
       [](Policy& p) {
         // "versions/pinned" lies beneath the materializer path "versions", and "policy/docs"
         // beneath the authority prefix "policy". The first pair is reported because authority is
         // held against the materializer paths before the no-effect prefixes.
         p.spec.authorityPrefixes[1].path = "versions/pinned";
         p.spec.noEffectPrefixes[0] = "policy/docs";
       },
       "authority prefix \"versions/pinned\" overlaps materializer path \"versions\""},
      {"no-effect under authority", [](Policy& p) { p.spec.noEffectPrefixes[1] = "policy/docs"; },
       "no-effect prefix \"policy/docs\" overlaps authority prefix \"policy\""},
      {"action id", [](Policy& p) { p.spec.actions[1].id = "Build"; },
       "actions[1].id \"Build\" is not a canonical identifier"},
      {"action repeat", [](Policy& p) { p.spec.actions[1].id = "deploy"; },
       "delivery policy repeats action \"deploy\""},
      {"action rules before observers",
       [](Policy& p) {
         // An action's fault and an observer's fault together show that all actions are validated
         // before the first observer.
         p.spec.actions[1].timeoutSeconds = 0;
         registry(p).id = "";
       },
       "actions[1].timeoutSeconds 0 is outside 1..86400"},
      {"no actions before observers",
       [](Policy& p) {
         // The missing actions are reported ahead of the empty observer id, so that check sits
         // between the two loops.
         p.spec.actions = json::List<ActionPolicy>::Empty();
         registry(p).id = "";
       },
       "delivery policy has no actions"},
      {"observer id", [](Policy& p) { p.spec.observers[1].id = "Forge"; },
       "observers[1].id \"Forge\" is not a canonical identifier"},
      {"observer repeat", [](Policy& p) { p.spec.observers[1].id = "registry"; },
       "delivery policy repeats observer \"registry\""},
      {"observer executor", [](Policy& p) { registry(p).executor = std::string(64, 'e'); },
       "observers[0].executor \"" + std::string(64, 'e') + "\" is not an immutable SHA-256 digest"},
      {"observer without resource prefixes",
       [](Policy& p) { registry(p).resourcePrefixes = json::List<std::string>::Empty(); },
       "observer \"registry\" has no check contract or resource prefix"},
      {"observer without checks", [](Policy& p) { registry(p).checks.SetNull(); },
       "observer \"registry\" has no check contract or resource prefix"},
      {"observer over the policy's check bound", [](Policy& p) { p.spec.limits.maxChecks = 1; },
       "observer \"registry\" exceeds the active check bound 1"},
      {"check kind", [](Policy& p) { registry(p).checks[1].kind = "Manifest"; },
       "observers[0].checks[1].kind \"Manifest\" is not a canonical identifier"},
      {"check kind repeat", [](Policy& p) { registry(p).checks[1].kind = "tag"; },
       "observer \"registry\" repeats check kind \"tag\""},
      {"secret-ref observation", [](Policy& p) { registry(p).checks[0].expectedType = "secret-ref"; },
       "observers[0].checks[0].expectedType \"secret-ref\" is unsupported for an observation" + kObservedTail},
      {"string-list observation", [](Policy& p) { registry(p).checks[0].expectedType = "string-list"; },
       "observers[0].checks[0].expectedType \"string-list\" is unsupported for an observation" + kObservedTail},
      {"freshness", [](Policy& p) { registry(p).checks[0].freshness = "cached"; },
       "observers[0].checks[0].freshness \"cached\" is unsupported (accepted: immutable, live-read)"},
      {"observer resource prefix repeat",
       [](Policy& p) { registry(p).resourcePrefixes[1] = registry(p).resourcePrefixes[0]; },
       "observers[0].resourcePrefixes repeats \"oci:registry.example\""},
      {"unknown observer", [](Policy& p) { deploy(p).observerIds.push_back("scanner"); },
       "action \"deploy\" names unknown observer \"scanner\""},
      {"secret input without prefixes",
       [](Policy& p) { deploy(p).secretPrefixes = json::List<std::string>::Empty(); },
       "action \"deploy\" secret-reference inputs and secretPrefixes must either both be present or absent"},
      {"secret prefixes without input", [](Policy& p) { p.spec.actions[1].secretPrefixes = {"vault:ci"}; },
       "action \"build\" secret-reference inputs and secretPrefixes must either both be present or absent"},
      {"template observer outside the action", [](Policy& p) { deploy(p).observerIds = {"registry"}; },
       "action \"deploy\" proof selects observer \"forge\" outside action policy"},
      {"template kind outside the observer", [](Policy& p) { registry(p).checks[1].kind = "image"; },
       "action \"deploy\" predicate kind \"manifest\" is outside observer \"registry\" policy"},
      {"template type differs", [](Policy& p) { registry(p).checks[1].expectedType = "string"; },
       "action \"deploy\" predicate registry/manifest expects type \"digest\", observer requires \"string\""},
      {"version policy id", [](Policy& p) { p.spec.versionPolicies[0].id = ""; },
       "versionPolicies[0].id \"\" is not a canonical identifier"},
      {"version policy repeat", [](Policy& p) { p.spec.versionPolicies[1].id = "semver"; },
       "delivery policy repeats version policy \"semver\""},
      {"version policy scheme", [](Policy& p) { p.spec.versionPolicies[1].scheme = "calver"; },
       "versionPolicies[1].scheme \"calver\" is unsupported (accepted: semver, counter)"},
      {"no version policies",
       [](Policy& p) {
         // The broken group id shows that an empty version policy list is refused before the
         // bootstrap groups are read.
         p.spec.versionPolicies = json::List<VersionPolicySpec>::Empty();
         p.spec.bootstrapGroups[0].id = "";
       },
       "delivery policy has no version policies"},
      {"group id", [](Policy& p) { p.spec.bootstrapGroups[1].id = "Base"; },
       "bootstrapGroups[1].id \"Base\" is not a canonical identifier"},
      {"group repeat", [](Policy& p) { p.spec.bootstrapGroups[1].id = "core"; },
       "delivery policy repeats bootstrap group \"core\""},
      {"group of one", [](Policy& p) { p.spec.bootstrapGroups[0].members = {"db"}; },
       "bootstrap group \"core\" size is outside 2..256"},
      {"group over the policy's size",
       [](Policy& p) {
         // Three members against the policy's own limit of 2. The upper end in the message follows
         // that limit, 2..2, where the cases that leave it alone say 2..256.
         p.spec.limits.maxBootstrapSize = 2;
         p.spec.bootstrapGroups[0].members = {"db", "api", "web"};
       },
       "bootstrap group \"core\" size is outside 2..2"},
      {"group null members", [](Policy& p) { p.spec.bootstrapGroups[0].members.SetNull(); },
       "bootstrap group \"core\" size is outside 2..256"},
      {"group member repeat", [](Policy& p) { p.spec.bootstrapGroups[0].members = {"db", "db"}; },
       "bootstrapGroups[0].members repeats \"db\""},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one mutation from leaking into the next.
    Policy p = fixture();
    c.mutate(p);
    EXPECT_EQ(messageOf(validatePolicy(p)), c.want) << c.name;
  }
}

// The near misses of the refusals above. "policyx" shares its letters with "policy" but not a
// whole path segment, and a group of two members still fits a limit of 2.
TEST(ValidatePolicy, Accepted) {
  struct Case {
    std::string name;
    std::function<void(Policy&)> mutate;
  };
  const std::vector<Case> cases = {
      {"empty no-effect prefixes", [](Policy& p) { p.spec.noEffectPrefixes = json::List<std::string>::Empty(); }},
      {"segment prefix is no overlap", [](Policy& p) { p.spec.authorityPrefixes[1].path = "policyx"; }},
      {"materializer path equal to a no-effect prefix", [](Policy& p) { p.spec.noEffectPrefixes[0] = "versions"; }},
      {"action and observer share an id", [](Policy& p) { p.spec.actions[1].id = "forge"; }},
      {"no observers when no action needs one",
       [](Policy& p) {
         // The first action, "deploy", is the one that uses observers. Without it the observer
         // list may be empty, while the remaining action keeps the policy from being refused for
         // having none.
         p.spec.actions.erase(p.spec.actions.begin());
         p.spec.observers = json::List<ObserverPolicy>::Empty();
       }},
      {"every limit 1",
       [](Policy& p) {
         // Sets the limits through the member pointer of each row, so a limit added to the table
         // is covered.
         for (const LimitRow& row : kLimitRows) p.spec.limits.*row.member = 1;
         // What cannot fit limits of 1 is removed, such as a group, which needs two members. The
         // authority prefixes stay although there is more than one and maxChanges is 1: list
         // lengths are held to the fixed ceilings, not to these values.
         p.spec.actions.erase(p.spec.actions.begin());
         p.spec.observers = json::List<ObserverPolicy>::Empty();
         p.spec.bootstrapGroups = json::List<BootstrapGroupPolicy>::Empty();
       }},
      {"group at the policy's size", [](Policy& p) { p.spec.limits.maxBootstrapSize = 2; }},
      {"no artifacts", [](Policy& p) { p.spec.trustedArtifacts = json::List<RecordRef>::Empty(); }},
  };
  for (const auto& c : cases) {
    Policy p = fixture();
    c.mutate(p);
    EXPECT_EQ(messageOf(validatePolicy(p)), "") << c.name;
  }
}

TEST(PolicyHelpers, ObserverCheckAndResourcePrefix) {
  const ObserverPolicy& registry = fixture().spec.observers[0];
  const ObserverCheckPolicy* manifest = findObserverCheck(registry, "manifest");
  ASSERT_NE(manifest, nullptr);
  EXPECT_EQ(manifest->expectedType, "digest");
  // A kind the observer does not declare gives null, which callers must test before using the
  // pointer.
  EXPECT_EQ(findObserverCheck(registry, "status"), nullptr);

  // Five cases around the boundary: an exact match, a continuation after a slash, one after a
  // colon, a word that merely goes on, and a resource shorter than the prefix.
  EXPECT_TRUE(validateResourcePrefix("oci:a", "oci:a"));
  EXPECT_TRUE(validateResourcePrefix("oci:a/b", "oci:a"));
  EXPECT_TRUE(validateResourcePrefix("oci:a:b", "oci:a"));
  EXPECT_FALSE(validateResourcePrefix("oci:ab", "oci:a"));
  EXPECT_FALSE(validateResourcePrefix("oci", "oci:a"));
}

// Every list the canonical copy sorts, turned around.
Policy reversed(const Policy& policy) {
  Policy p = policy;
  const auto flip = [](auto& list) { std::reverse(list.begin(), list.end()); };
  PolicySpec& s = p.spec;
  // The lists the canonical copy keeps as given stay as they are.
  const auto turn = [&](auto& list, const auto& order) {
    if constexpr (!std::is_same_v<std::decay_t<decltype(order)>, KeptOrder>) flip(list);
  };
#define MORVAK_TEST_POLICY_LIST_FLIP_(list, limit, order) turn(s.list, order);
  MORVAK_POLICY_LIST_CEILINGS(MORVAK_TEST_POLICY_LIST_FLIP_)
#undef MORVAK_TEST_POLICY_LIST_FLIP_
  for (ActionPolicy& a : s.actions) {
    // These follow the lists that canonicalPolicy sorts by hand. A nested list added there needs a
    // flip here, or the identity test would not notice that its sort is missing.
    flip(a.componentTypes);
    flip(a.effectKinds);
    flip(a.resourcePrefixes);
    flip(a.secretPrefixes);
    flip(a.lockPrefixes);
    flip(a.observerIds);
    flip(a.inputs);
    flip(a.outputs);
    flip(a.permissions);
    // Verbs sit one level deeper, within the grants, and are turned separately from the order of
    // the grants.
    for (PermissionGrant& g : a.permissions) flip(g.verbs);
    flip(a.effectPredicates);
    flip(a.effectProofs);
  }
  for (ObserverPolicy& o : s.observers) {
    flip(o.checks);
    flip(o.resourcePrefixes);
  }
  for (BootstrapGroupPolicy& g : s.bootstrapGroups) flip(g.members);
  return p;
}

// Every list of the policy's description is a row of the table its sort,
// its explicit-array rule, its bound and its reference row come from, in
// member order; a list added without a row fails here.
TEST(PolicyLists, EveryListOfTheDescriptionIsARow) {
  // The JSON description is built from the member list of PolicySpec and not from the ceiling
  // table, so comparing the two can reveal a missing row.
  const StructSchemaBase& spec = PolicySpec::json_schema();
  std::vector<std::string_view> lists;
  for (std::size_t i = 0; i < spec.size(); ++i) {
    if (spec.shape(i).kind == JSONShape::Kind::kList) lists.push_back(spec.json_name(i));
  }
  std::vector<std::string_view> rows;
  for (const ListCeiling& row : kPolicyListCeilings) rows.push_back(row.list);
  // The vectors are compared in order, so a row in the wrong place fails as well as a missing one.
  EXPECT_EQ(rows, lists);
  // Each row's rules hold: a null list is refused, and the canonical copy
  // makes it present.
  for (const ListCeiling& row : kPolicyListCeilings) {
    Policy p = fixture();
    // Generic because the lists have differing entry types. list must be a member of the captured
    // p, since both checks read p after the list has been made null.
    const auto nulled = [&](auto& list) {
      list.SetNull();
      EXPECT_EQ(messageOf(validatePolicy(p)), "delivery policy arrays must be explicit") << row.list;
      EXPECT_EQ(messageOf(p.validateRecord()), "delivery policy arrays must be explicit") << row.list;
    };
// Expands to one if per list of the table, and the one whose name matches the current row runs.
// Each row starts from a fresh copy, so a single list is null at a time.
#define MORVAK_TEST_POLICY_LIST_NULLED_(member, limit, order) \
  if (row.list == #member) nulled(p.spec.member);
    MORVAK_POLICY_LIST_CEILINGS(MORVAK_TEST_POLICY_LIST_NULLED_)
#undef MORVAK_TEST_POLICY_LIST_NULLED_
  }
}

TEST(PolicyIdentity, ContentIdentityIgnoresListOrder) {
  const Policy& p = fixture();
  // The content identity hashes the sorted copy and the record identity the policy as written, so
  // one policy yields two digests.
  EXPECT_EQ(PolicyIdentity(p).value(), kFixtureContentIdentity);
  EXPECT_EQ(RecordIdentityOf(p).value(), kFixtureRecordIdentity);
  // The canonical copy as a record: its lists already stand in order.
  EXPECT_EQ(RecordIdentityOf(canonicalPolicy(p)).value(), kFixtureContentIdentity);

  const Policy turned = reversed(p);
  // Reversing leaves the policy valid, as apart from the artifacts, which reversed keeps, no rule
  // asks for an order.
  ASSERT_EQ(messageOf(validatePolicy(turned)), "");
  EXPECT_EQ(PolicyIdentity(turned).value(), kFixtureContentIdentity);
  const auto turnedRecord = RecordIdentityOf(turned);
  ASSERT_TRUE(turnedRecord);
  // The reversed policy is a third layout, neither the written nor the sorted one, so its record
  // identity differs from both constants while its content identity above does not move.
  EXPECT_NE(*turnedRecord, kFixtureRecordIdentity);
  EXPECT_NE(*turnedRecord, kFixtureContentIdentity);
  // The canonical copy shares nothing with its source and leaves it as it was.
  EXPECT_EQ(canonicalPolicy(turned), canonicalPolicy(p));
  // turned is compared with a newly reversed copy, which would differ if canonicalPolicy had
  // sorted its argument in place.
  EXPECT_EQ(turned, reversed(p));
}

TEST(CanonicalPolicy, EveryListPresentTrustedArtifactsKept) {
  Policy p = fixture();
  // Lists are made null at the top level and inside an action, an observer and a group. The policy
  // is no longer valid, which canonicalPolicy does not mind, as it checks nothing.
  p.spec.noEffectPrefixes.SetNull();
  p.spec.actions[1].lockPrefixes.SetNull();
  p.spec.observers[1].resourcePrefixes.SetNull();
  p.spec.bootstrapGroups[0].members.SetNull();
  // Not ascending: the canonical copy does not reorder them.
  std::swap(p.spec.trustedArtifacts[0], p.spec.trustedArtifacts[1]);
  const Policy c = canonicalPolicy(p);
  EXPECT_FALSE(c.spec.noEffectPrefixes.is_null());
  EXPECT_FALSE(c.spec.actions[0].lockPrefixes.is_null());  // "build" sorts first
  EXPECT_FALSE(c.spec.observers[0].resourcePrefixes.is_null());  // "forge" sorts first
  EXPECT_FALSE(c.spec.bootstrapGroups[1].members.is_null());  // "core" sorts after "base"
  // The artifacts come back in the swapped order, which a sort would have undone.
  EXPECT_EQ(c.spec.trustedArtifacts, p.spec.trustedArtifacts);
  // After sorting, actions[1] is "deploy". Its grants stand in order of resourcePrefix, and the
  // verbs are sorted within each, "get" before "update".
  EXPECT_EQ(c.spec.actions[1].permissions[0].verbs, json::List<std::string>({"get"}));
  EXPECT_EQ(c.spec.actions[1].permissions[1].verbs, json::List<std::string>({"get", "update"}));
}

TEST(PolicyRecord, RoundTripsThroughTheCodec) {
  EXPECT_TRUE(isDecodableKind("DeliveryPolicy"));
  auto encoded = EncodeRecord(&fixture());
  ASSERT_TRUE(encoded) << messageOf(encoded);
  // The same digest is expected from encoding and from decoding, so the bytes in between carry the
  // whole policy in the order written.
  EXPECT_EQ(encoded->identity, kFixtureRecordIdentity);
  auto decoded = DecodeRecord(encoded->bytes);
  ASSERT_TRUE(decoded) << messageOf(decoded);
  EXPECT_EQ(decoded->identity, kFixtureRecordIdentity);
  // The decoded record is held under a general type; recordAs gives a Policy pointer, tested for
  // null before the contents are compared.
  const Policy* policy = recordAs<Policy>(*decoded);
  ASSERT_NE(policy, nullptr);
  EXPECT_EQ(*policy, fixture());
  // The document form is not a record's bytes.
  EXPECT_EQ(messageOf(DecodeRecord(kFixture)), "DeliveryPolicy bytes are not the canonical form of their semantics");
}

TEST(BuiltinVersionPolicies, OnePerUsableEntry) {
  // One entry comes from JSON and the others are built directly, so the test also shows that this
  // type decodes on its own.
  const auto decoded = strictDecode<VersionPolicySpec>(R"({"id":"app","scheme":"semver"})");
  ASSERT_TRUE(decoded) << messageOf(decoded);
  // Four ids remain of these eight entries. "calver" is unknown and "Semver" fails on its capital,
  // so "calendar" and "loud" vanish; "twice" ends as counter, its later entry, and "kept" stays
  // counter because its later entry is skipped.
  const json::List<VersionPolicySpec> entries{
      *decoded,
      {"build", "counter"},
      {"calendar", "calver"},
      {"loud", "Semver"},
      {"twice", "semver"},
      {"twice", "counter"},
      {"kept", "counter"},
      {"kept", "calver"},
  };
  const auto policies = builtinVersionPolicies(entries);
  struct Want {
    std::string id;
    std::string scheme;
  };
  // Unknown schemes leave nothing behind; a later entry of an id replaces an
  // earlier one.
  const Want wants[] = {{"app", "semver"}, {"build", "counter"}, {"kept", "counter"}, {"twice", "counter"}};
  // The size is compared as well, since the loop looks up the wanted ids alone and would not
  // notice an extra one.
  ASSERT_EQ(policies.size(), std::size(wants));
  for (const auto& w : wants) {
    const auto it = policies.find(w.id);
    ASSERT_NE(it, policies.end()) << w.id;
    // The object must carry the id of its entry and not merely be filed under it.
    EXPECT_EQ(it->second->ID(), w.id) << w.id;
    EXPECT_EQ(it->second->Scheme(), w.scheme) << w.id;
  }
  EXPECT_TRUE(builtinVersionPolicies(json::List<VersionPolicySpec>::Empty()).empty());
}

// Every scheme of the table builds its own version policy; its name is a
// value type and the only name that finds it.
TEST(BuiltinVersionPolicies, FollowTheSchemeTable) {
  json::List<VersionPolicySpec> entries = json::List<VersionPolicySpec>::Empty();
  // The "-id" ending keeps an id apart from its scheme name, so mixing up the two would show.
  for (const CoordinateScheme& s : kCoordinateSchemes) entries.push_back({std::string(s.name) + "-id", std::string(s.name)});
  const auto policies = builtinVersionPolicies(entries);
  ASSERT_EQ(policies.size(), kCoordinateSchemes.size());
  ASSERT_EQ(kCoordinateSchemeNames.size(), kCoordinateSchemes.size());
  for (std::size_t i = 0; i < kCoordinateSchemes.size(); ++i) {
    const CoordinateScheme& s = kCoordinateSchemes[i];
    EXPECT_EQ(kCoordinateSchemeNames[i], s.name);
    // Compares addresses: the lookup must return the row of the table itself, not an equal copy or
    // another row.
    EXPECT_EQ(findCoordinateScheme(s.name), &s) << s.name;
    EXPECT_TRUE(validValueType(s.name)) << s.name;
    const auto it = policies.find(std::string(s.name) + "-id");
    ASSERT_NE(it, policies.end()) << s.name;
    EXPECT_EQ(it->second->Scheme(), s.name);
    EXPECT_EQ(s.make("x")->Scheme(), s.name);
  }
  // builtinVersionPolicies depends on this null to skip an entry whose scheme is unknown.
  EXPECT_EQ(findCoordinateScheme("calver"), nullptr);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
