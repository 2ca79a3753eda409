/*
 * Pins down which projections validation accepts, the exact message for each refusal, the
 * identities of three list orders and the bytes of the canonical copy. Nearly everything starts
 * from one valid JSON fixture whose lists are deliberately unsorted; a test takes a fresh decode,
 * changes a field or two and compares the outcome. Expected digests and bytes are literals rather
 * than values computed by the code under test, so a change in encoding, key order or sorting shows
 * up as a failure here.
 */
#include "delivery/declarations/state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "delivery/json/canonical.h"
#include "delivery/json/strict.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// Valid, with both lists out of canonical order.
constexpr char kProjection[] = R"json({
  "apiVersion": "morvak/v1alpha2",
  "kind": "StateProjection",
  "spec": {
    "scope": "shop.prod",
    "generation": 7,
    "transition": "1111111111111111111111111111111111111111111111111111111111111111",
    "admittedSource": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "settledSource": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
    "activePolicy": "2222222222222222222222222222222222222222222222222222222222222222",
    "policyBarrier": "none",
    "coordinates": [
      {"component": "web", "value": "1.4.0"},
      {"component": "api", "value": "2.0.1"},
      {"component": "db", "value": "17"}
    ],
    "debt": [
      {"id": "web-smoke", "component": "web", "kind": "postcondition", "description": "smoke test pending"},
      {"id": "api-src", "component": "api", "kind": "source", "description": "rebuild from source"}
    ]
  }
})json";

// A failed decode yields a default projection instead of dereferencing an error. Its empty
// apiVersion does not validate, so the unmodified case in the Accepted test would then fail.
StateProjection fixture() {
  auto decoded = strictDecode<StateProjection>(kProjection);
  return decoded ? *decoded : StateProjection{};
}

// Worked out independently over the fixture's canonical JSON.
constexpr char kGivenIdentity[] = "87313a7dd534aeb4d3ff407984bea025890d8e6986726dea13bce18080175c22";
// For coordinates db, api, web and debt api-src, web-smoke, which is the fixture with each list
// turned around.
constexpr char kReversedIdentity[] = "d3cf2aecc9f43a241bcced56cc6ac51c4faf82af7f7f1edf78aabe13fcfdde17";
// For coordinates api, db, web. Reversing the two debt items already sorts them, so this input
// differs from the reversed one in coordinate order alone.
constexpr char kSortedIdentity[] = "1465c977e7224cbca66cc0a2f4349199a497929874132154c866a7b701d11176";
// Canonical JSON orders object keys by name and drops whitespace, so activePolicy leads the spec
// although scope is declared first. List order is not touched by the encoding; the order seen here
// comes from the sort.
constexpr char kSortedBytes[] =
    R"({"apiVersion":"morvak/v1alpha2","kind":"StateProjection","spec":{"activePolicy":"2222222222222222222222222222222222222222222222222222222222222222","admittedSource":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","coordinates":[{"component":"api","value":"2.0.1"},{"component":"db","value":"17"},{"component":"web","value":"1.4.0"}],"debt":[{"component":"api","description":"rebuild from source","id":"api-src","kind":"source"},{"component":"web","description":"smoke test pending","id":"web-smoke","kind":"postcondition"}],"generation":7,"policyBarrier":"none","scope":"shop.prod","settledSource":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","transition":"1111111111111111111111111111111111111111111111111111111111111111"}})";
// Both lists appear as [], neither null nor left out.
constexpr char kEmptyListsBytes[] =
    R"({"apiVersion":"morvak/v1alpha2","kind":"StateProjection","spec":{"activePolicy":"2222222222222222222222222222222222222222222222222222222222222222","admittedSource":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","coordinates":[],"debt":[],"generation":7,"policyBarrier":"none","scope":"shop.prod","settledSource":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","transition":"1111111111111111111111111111111111111111111111111111111111111111"}})";

// An empty message stands for success. The generations 0 and 9007199254740991, which is 2^53 - 1,
// are the two ends of the accepted range; the next test refuses the neighbours -1 and 2^53.
TEST(ValidateStateProjection, Accepted) {
  const std::string hex(64, 'c');
  struct Case {
    std::string name;
    std::function<void(StateProjection&)> mutate;
  };
  const std::vector<Case> cases = {
      {"fixture, lists out of order", [](StateProjection&) {}},
      {"descending components",
       [](StateProjection& p) {
         // Gives web, db, api, an order that is neither the fixture's nor the canonical one.
         std::sort(p.spec.coordinates.begin(), p.spec.coordinates.end(),
                   [](const auto& a, const auto& b) { return a.component > b.component; });
       }},
      {"generation 0", [](StateProjection& p) { p.spec.generation = 0; }},
      {"largest generation", [](StateProjection& p) { p.spec.generation = 9007199254740991; }},
      {"barrier digest", [&](StateProjection& p) { p.spec.policyBarrier = hex; }},
      {"empty lists",
       [](StateProjection& p) {
         // Empty() makes a list that is present with no items, which validation accepts, unlike
         // the null that SetNull leaves.
         p.spec.coordinates = json::List<CoordinateCursor>::Empty();
         p.spec.debt = json::List<DebtItem>::Empty();
       }},
      {"debt of kind policy", [](StateProjection& p) { p.spec.debt[0].kind = "policy"; }},
  };
  for (const auto& c : cases) {
    // Each case gets its own fixture, so one mutation cannot leak into the next.
    StateProjection p = fixture();
    c.mutate(p);
    EXPECT_EQ(messageOf(validateStateProjection(p)), "") << c.name;
  }
}

// Cases follow the order of the checks. Those that break two rules at once prove the precedence
// between them, since only the earlier rule's message may come back: the appended "web" with an
// empty value, for example, must be refused as a repeat and not for its value.
TEST(ValidateStateProjection, EachRuleInStepOrder) {
  const std::string notDigest = " is not a full nonzero lowercase SHA-256 digest";
  const std::string notGit = " is not a full nonzero lowercase Git object ID";
  const std::string notId = " is not a canonical identifier";
  struct Case {
    std::string name;
    std::function<void(StateProjection&)> mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"apiVersion before everything",
       [](StateProjection& p) {
         // Four rules are broken together, and the message must name apiVersion alone.
         p.apiVersion = "morvak/v1alpha1";
         p.kind = "";
         p.spec.scope = "";
         p.spec.coordinates.SetNull();
       },
       "state projection apiVersion \"morvak/v1alpha1\" is unsupported (accepted: morvak/v1alpha2)"},
      {"kind", [](StateProjection& p) { p.kind = "StateSnapshot"; },
       "state projection kind \"StateSnapshot\" is unsupported (accepted: StateProjection)"},
      {"scope", [](StateProjection& p) { p.spec.scope = "Shop"; }, "state projection scope \"Shop\"" + notId},
      {"negative generation", [](StateProjection& p) { p.spec.generation = -1; },
       "state projection generation -1 is outside the safe range"},
      {"generation past the safe range", [](StateProjection& p) { p.spec.generation = 9007199254740992; },
       "state projection generation 9007199254740992 is outside the safe range"},
      {"transition genesis", [](StateProjection& p) { p.spec.transition = "genesis"; },
       "state projection transition \"genesis\"" + notDigest},
      {"admitted source", [](StateProjection& p) { p.spec.admittedSource = std::string(40, '0'); },
       "state projection admittedSource \"" + std::string(40, '0') + "\"" + notGit},
      {"settled source", [](StateProjection& p) { p.spec.settledSource = std::string(64, 'b'); },
       "state projection settledSource \"" + std::string(64, 'b') + "\"" + notGit},
      {"active policy", [](StateProjection& p) { p.spec.activePolicy = "none"; },
       "state projection activePolicy \"none\"" + notDigest},
      {"barrier None", [](StateProjection& p) { p.spec.policyBarrier = "None"; },
       "state projection policyBarrier \"None\"" + notDigest},
      // The scalars come before the lists.
      {"barrier before null list",
       [](StateProjection& p) {
         // The empty barrier must win over the null debt list. It also shows that an empty string
         // does not count as "none".
         p.spec.policyBarrier = "";
         p.spec.debt.SetNull();
       },
       "state projection policyBarrier \"\"" + notDigest},
      {"null coordinates", [](StateProjection& p) { p.spec.coordinates.SetNull(); },
       "state projection arrays must be explicit"},
      {"null debt", [](StateProjection& p) { p.spec.debt.SetNull(); }, "state projection arrays must be explicit"},
      // Coordinates are read before debt.
      {"coordinate component",
       [](StateProjection& p) {
         // Index 2 is the db entry, as labels count from zero. The debt kind is broken too, so the
         // message proves that the coordinates are walked before any debt item is looked at.
         p.spec.coordinates[2].component = "DB";
         p.spec.debt[0].kind = "";
       },
       "coordinates[2].component \"DB\"" + notId},
      {"repeated component, before its value",
       [](StateProjection& p) { p.spec.coordinates.push_back({"web", ""}); },
       "state projection repeats coordinate for \"web\""},
      {"coordinate value", [](StateProjection& p) { p.spec.coordinates[1].value = " 2.0.1"; },
       "coordinates[1].value \" 2.0.1\" is not a canonical coordinate"},
      {"debt id", [](StateProjection& p) { p.spec.debt[1].id = "api_src"; }, "debt[1].id \"api_src\"" + notId},
      {"repeated debt, before its component",
       [](StateProjection& p) { p.spec.debt.push_back({"api-src", "", "", ""}); },
       "state projection repeats debt \"api-src\""},
      {"debt component before kind",
       [](StateProjection& p) {
         // Both fields are wrong, and the component must be the one reported.
         p.spec.debt[0].component = "";
         p.spec.debt[0].kind = "Source";
       },
       "debt[0].component \"\"" + notId},
      {"debt kind", [](StateProjection& p) { p.spec.debt[1].kind = "Source"; },
       "debt[1].kind \"Source\" is unsupported (accepted: source, postcondition, policy)"},
      {"debt description", [](StateProjection& p) { p.spec.debt[0].description = "a\x1b[0m"; },
       "debt[0].description contains a control or bidi formatting character"},
  };
  for (const auto& c : cases) {
    StateProjection p = fixture();
    c.mutate(p);
    // The whole message is compared, so rewording a refusal in the validator means changing its
    // text here.
    EXPECT_EQ(messageOf(validateStateProjection(p)), c.want) << c.name;
  }
}

// Takes its argument by value, so the caller's projection keeps its order while the reversed copy
// is returned.
StateProjection reversedLists(StateProjection p) {
  std::reverse(p.spec.coordinates.begin(), p.spec.coordinates.end());
  std::reverse(p.spec.debt.begin(), p.spec.debt.end());
  return p;
}

TEST(StateProjectionIdentity, TakenOverTheListsAsGiven) {
  const StateProjection given = fixture();
  const StateProjection reversed = reversedLists(given);
  // On failure value_or gives an empty string, which matches no expected digest, so an error fails
  // the comparison instead of going unnoticed.
  EXPECT_EQ(StateProjectionIdentity(given).value_or(""), kGivenIdentity);
  EXPECT_EQ(StateProjectionIdentity(reversed).value_or(""), kReversedIdentity);
  // Only a projection already in canonical order is named as its copy is.
  EXPECT_EQ(StateProjectionIdentity(canonicalStateProjection(given)).value_or(""), kSortedIdentity);
}

TEST(StateProjectionIdentity, RefusesWithTheValidationMessage) {
  StateProjection p = fixture();
  // Repeats the id "web-smoke" at index 2. The error must come through the identity call with its
  // text unchanged.
  p.spec.debt.push_back(p.spec.debt[0]);
  EXPECT_EQ(messageOf(StateProjectionIdentity(p)), "state projection repeats debt \"web-smoke\"");
}

TEST(CanonicalStateProjection, SortsWhateverTheOrder) {
  const StateProjection given = fixture();
  const StateProjection reversed = reversedLists(given);
  // Both inputs hold the same items in different orders, so equal bytes show that the result
  // depends on the keys and not on the starting order.
  for (const auto& [name, p] : {std::pair{"given", given}, std::pair{"reversed", reversed}}) {
    const StateProjection copy = canonicalStateProjection(p);
    EXPECT_EQ(canonicalJSON(copy).value_or(""), kSortedBytes) << name;
    // The copy leaves its input as it was.
    EXPECT_EQ(p.spec.coordinates[0].component, name == std::string("given") ? "web" : "db") << name;
  }
}

TEST(CanonicalStateProjection, AbsentListsBecomeEmpty) {
  // Null and empty lists must lead to the same copy, so both runs share one set of expectations.
  for (bool null : {true, false}) {
    StateProjection p = fixture();
    p.spec.coordinates = json::List<CoordinateCursor>::Empty();
    p.spec.debt = json::List<DebtItem>::Empty();
    if (null) {
      p.spec.coordinates.SetNull();
      p.spec.debt.SetNull();
    }
    const StateProjection copy = canonicalStateProjection(p);
    EXPECT_FALSE(copy.spec.coordinates.is_null()) << null;
    EXPECT_FALSE(copy.spec.debt.is_null()) << null;
    EXPECT_EQ(canonicalJSON(copy).value_or(""), kEmptyListsBytes) << null;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
