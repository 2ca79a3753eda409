/*
 * Pins the JSON form of the record value types and the exact messages of their validators. Three
 * builders make values of the right shape, and a test then sets one more field to break it. The
 * larger rule sets run from tables that pair an input with the expected message, where an empty
 * message stands for success. Several inputs hold two faults on purpose, so the expected message
 * fixes which check comes first. Rewording a message or reordering checks in types.cc or
 * validate.cc can therefore fail a test here.
 */
#include "delivery/records/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/json/canonical.h"
#include "platform/json_value.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;


// The hex part is 64 digits long and not all zeros, so a case that uses it can fail on shape
// without a bad literal being the cause.
const std::string kTypedDigest = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Leaves items null and secret unset, which is the shape the plain types require.
TypedValue scalar(std::string name, std::string type, std::string value) {
  TypedValue v;
  v.name = std::move(name);
  v.type = std::move(type);
  v.value = std::move(value);
  return v;
}

// value stays empty because validateStringList refuses text there. A null list can be passed too,
// which is how the "list null" case gets its input.
TypedValue stringList(std::string name, json::List<std::string> items) {
  TypedValue v = scalar(std::move(name), "string-list", "");
  v.items = std::move(items);
  return v;
}

// Provider and path are stored unchecked, so cases can hand in bad ones such as "Vault" or "/a".
TypedValue secretRef(std::string name, std::string provider, std::string path) {
  TypedValue v = scalar(std::move(name), "secret-ref", "");
  v.secret = SecretRef{std::move(provider), std::move(path)};
  return v;
}

TEST(TypedValue, JsonShape) {
  TypedValue v = secretRef("token", "vault", "ci/token");
  // Keys come out sorted by name and not in declaration order, and the absent items is written as
  // null instead of being dropped.
  EXPECT_EQ(canonicalJSON(v).value(),
            R"({"items":null,"name":"token","secret":{"path":"ci/token","provider":"vault"},"type":"secret-ref","value":""})");
  // An empty array has to stay non-null after decoding, since a string-list accepts [] and refuses
  // null.
  auto back = strictDecode<TypedValue>(R"({"name":"n","type":"string-list","value":"","items":[],"secret":null})");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_FALSE(back->items.is_null());
  EXPECT_FALSE(back->secret.has_value());
  EXPECT_EQ(canonicalJSON(PermissionGrant{"repo:team", {"read", "write"}}).value(),
            R"({"resourcePrefix":"repo:team","verbs":["read","write"]})");
  EXPECT_EQ(canonicalJSON(ExternalID{"ci", "run/7"}).value(), R"({"id":"run/7","system":"ci"})");
  EXPECT_EQ(canonicalJSON(OutputSlotRef{"web/build", "image"}).value(), R"({"output":"image","stage":"web/build"})");
}

TEST(ValidateTypedValue, Rules) {
  struct Case {
    std::string what;
    TypedValue value;
    bool allowSecret;
    std::string want;
  };
  // An items array without entries still counts as present, so a plain string that carries one
  // fails on shape.
  TypedValue stringWithItems = scalar("n", "string", "x");
  stringWithItems.items = json::List<std::string>::Empty();
  // The digest text itself is valid, which leaves the extra secret as the one fault.
  TypedValue digestWithSecret = scalar("n", "digest", kTypedDigest);
  digestWithSecret.secret = SecretRef{"vault", "a"};
  TypedValue secretWithValue = secretRef("n", "vault", "a");
  secretWithValue.value = "x";
  TypedValue secretWithItems = secretRef("n", "vault", "a");
  secretWithItems.items = json::List<std::string>::Empty();
  // Puts the reference into value as text and has no secret object, so it breaks the secret shape
  // in two ways.
  TypedValue secretWrongShape = scalar("n", "secret-ref", "secret-ref:a");
  TypedValue listWithValue = stringList("n", {"a"});
  listWithValue.value = "a";
  TypedValue listWithSecret = stringList("n", {"a"});
  listWithSecret.secret = SecretRef{"vault", "a"};
  json::List<std::string> tooMany;
  // Starting at 1000 keeps the numbers four digits wide, item1000 to item1256, so text order
  // matches number order. Plain counters would put item10 before item9 and break the ascending
  // rule.
  for (int i = 0; i < 257; ++i) tooMany.push_back("item" + std::to_string(1000 + i));
  // The first 256 entries form the longest list that passes, and a prefix of a sorted list is
  // still sorted.
  json::List<std::string> full(std::vector<std::string>(tooMany.begin(), tooMany.begin() + 256));

  // Rows with several faults fix the order of checks. "bad name first" also has an unknown type
  // and an empty value, yet the name is reported. secretWithValue appears twice: with secrets
  // barred it gives the permission message, with secrets allowed the shape message.
  const std::vector<Case> cases = {
      {"scalar", scalar("n", "digest", kTypedDigest), false, ""},
      {"string", scalar("n", "string", "a b"), false, ""},
      {"integer", scalar("n", "integer", "-9007199254740991"), false, ""},
      {"bad name first", scalar("N", "String", ""), false, "v.name \"N\" is not a canonical identifier"},
      {"type case", scalar("n", "String", "x"), false,
       "v.type \"String\" is unsupported"
       " (accepted: digest, semver, string, boolean, counter, integer, git-object, secret-ref, string-list)"},
      {"string with items", stringWithItems, false, "v string shape is invalid"},
      {"digest with secret", digestWithSecret, false, "v digest shape is invalid"},
      {"bad literal", scalar("n", "semver", "1.2"), false, "v.value is not a valid semver literal"},
      {"empty literal", scalar("n", "string", ""), false, "v.value is not a valid string literal"},
      {"secret allowed", secretRef("n", "vault", "ci/token"), true, ""},
      {"secret refused", secretRef("n", "vault", "ci/token"), false, "v may not carry a secret reference"},
      {"secret refused before shape", secretWithValue, false, "v may not carry a secret reference"},
      {"secret with value", secretWithValue, true, "v secret-ref shape is invalid"},
      {"secret with items", secretWithItems, true, "v secret-ref shape is invalid"},
      {"secret absent", secretWrongShape, true, "v secret-ref shape is invalid"},
      {"secret provider", secretRef("n", "Vault", "a"), true, "v.secret.provider \"Vault\" is not a canonical identifier"},
      {"secret path", secretRef("n", "vault", "/a"), true, "v.secret.path \"/a\" is not a bounded resource identifier"},
      {"list empty", stringList("n", json::List<std::string>::Empty()), false, ""},
      {"list null", stringList("n", json::List<std::string>()), false, "v string-list shape is invalid"},
      {"list with value", listWithValue, false, "v string-list shape is invalid"},
      {"list with secret", listWithSecret, false, "v string-list shape is invalid"},
      {"list full", stringList("n", full), false, ""},
      {"list too long", stringList("n", tooMany), false, "v has 257 items, limit 256"},
      {"list item blank", stringList("n", {"a", " b"}), false, "v.items[1] is not a bounded string literal"},
      {"list item empty", stringList("n", {""}), false, "v.items[0] is not a bounded string literal"},
      {"list order", stringList("n", {"b", "a"}), false, "v.items is not in strictly ascending canonical order at 1"},
      {"list repeat", stringList("n", {"a", "a"}), false, "v.items is not in strictly ascending canonical order at 1"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, and c.what tells which row failed.
    EXPECT_EQ(messageOf(validateTypedValue("v", c.allowSecret, c.value)), c.want) << c.what;
  }
}

TEST(ValidateTypedValues, ListRules) {
  const std::string label = "stage ticket inputs";
  EXPECT_EQ(messageOf(validateTypedValues(label, json::List<TypedValue>(), false, 4)),
            "stage ticket inputs must be an explicit array");
  // Null and empty differ: an empty array passes, while the null list above is refused.
  EXPECT_TRUE(validateTypedValues(label, json::List<TypedValue>::Empty(), false, 4));
  const json::List<TypedValue> three = {scalar("a", "boolean", "true"), scalar("b", "counter", "7"),
                                        scalar("c", "git-object", "0123456789abcdef0123456789abcdef01234567")};
  // Three values with limit 3 pass, so the limit is inclusive.
  EXPECT_TRUE(validateTypedValues(label, three, false, 3));
  // The count is tested before any entry.
  json::List<TypedValue> overLimit = three;
  overLimit[0].name = "Bad";
  EXPECT_EQ(messageOf(validateTypedValues(label, overLimit, false, 2)), "stage ticket inputs has 3 values, limit 2");
  // The names are in order and the first entry is valid, so the message has to carry index 1 and
  // the path down to the nested field.
  EXPECT_EQ(messageOf(validateTypedValues(label, {scalar("a", "string", "x"), secretRef("b", "vault", "/p")}, true, 4)),
            "stage ticket inputs[1].secret.path \"/p\" is not a bounded resource identifier");
  EXPECT_EQ(messageOf(validateTypedValues(label, {secretRef("a", "vault", "p")}, false, 4)),
            "stage ticket inputs[0] may not carry a secret reference");
  // Entries are checked before the order.
  EXPECT_EQ(messageOf(validateTypedValues(label, {scalar("b", "string", "x"), scalar("a", "string", "")}, false, 4)),
            "stage ticket inputs[1].value is not a valid string literal");
  // Different values do not make two entries distinct; the name alone is the sort key, and an
  // equal name breaks strict order.
  EXPECT_EQ(messageOf(validateTypedValues(label, {scalar("a", "string", "x"), scalar("a", "string", "y")}, false, 4)),
            "stage ticket inputs is not in strictly ascending canonical order at 1");
}

TEST(ValidateExternalIDs, Rules) {
  const std::string label = "attempt receipt external";
  EXPECT_EQ(messageOf(validateExternalIDs(label, json::List<ExternalID>(), 4)),
            "attempt receipt external must be an explicit array");
  EXPECT_TRUE(validateExternalIDs(label, json::List<ExternalID>::Empty(), 4));
  // Same system: ordered by id.
  EXPECT_TRUE(validateExternalIDs(label, {{"ci", "a"}, {"ci", "b"}, {"ci.x", "a"}}, 4));
  // With equal systems the id decides, and "b" before "a" fails at the second entry.
  EXPECT_EQ(messageOf(validateExternalIDs(label, {{"ci", "b"}, {"ci", "a"}}, 4)),
            "attempt receipt external is not in strictly ascending canonical order at 1");
  // An exact repeat of system and id is caught by the order test; there is no separate message for
  // duplicates here.
  EXPECT_EQ(messageOf(validateExternalIDs(label, {{"ci", "a"}, {"ci", "a"}}, 4)),
            "attempt receipt external is not in strictly ascending canonical order at 1");
  // "ci" NUL "z" sorts before "ci-x": the NUL separator keeps the parts apart.
  EXPECT_TRUE(validateExternalIDs(label, {{"ci", "z"}, {"ci-x", "a"}}, 4));
  EXPECT_EQ(messageOf(validateExternalIDs(label, {{"a", "1"}, {"b", "2"}, {"c", "3"}}, 2)),
            "attempt receipt external has 3 entries, limit 2");
  EXPECT_EQ(messageOf(validateExternalIDs(label, {{"CI", "1"}}, 4)),
            "attempt receipt external[0].system \"CI\" is not a canonical identifier");
  EXPECT_EQ(messageOf(validateExternalIDs(label, {{"ci", ""}}, 4)),
            "attempt receipt external[0].id is empty or exceeds 256 bytes");
  // The first entry is valid, so the index in the message must come from the second one, whose id
  // is one byte over the limit.
  EXPECT_EQ(messageOf(validateExternalIDs(label, {{"ci", "a"}, {"ci", std::string(257, 'b')}}, 4)),
            "attempt receipt external[1].id is empty or exceeds 256 bytes");
  // 256 bytes is the longest id accepted; together with the 257-byte case above it marks the
  // boundary.
  EXPECT_TRUE(validateExternalIDs(label, {{"ci", std::string(256, 'b')}}, 4));
  // Cut at ":", the id gives "a", an empty segment and "b", and the empty one is refused.
  EXPECT_EQ(messageOf(validateExternalIDs(label, {{"ci", "a::b"}}, 4)),
            "attempt receipt external[0].id \"a::b\" contains an unsafe segment");
}

TEST(ValidateOutputSlotRef, Rules) {
  EXPECT_TRUE(validateOutputSlotRef("slot", "web/build", "image"));
  // Both arguments are bad, but the stage is checked first, so the fault in "Image" is not
  // reported.
  EXPECT_EQ(messageOf(validateOutputSlotRef("slot", "web", "Image")), "slot.stage \"web\" is not <component>/<stage>");
  // The slash is there, so the split succeeds and the component half is what fails.
  EXPECT_EQ(messageOf(validateOutputSlotRef("slot", "Web/build", "image")),
            "slot.stage component \"Web\" is not a canonical identifier");
  EXPECT_EQ(messageOf(validateOutputSlotRef("slot", "web/build", "Image")),
            "slot.output \"Image\" is not a canonical identifier");
}

TEST(ValidatePermissionGrants, Rules) {
  const std::string label = "stage ticket permissions";
  // Lets a row spell its grants as a braced list and moves them into the list type the validator
  // takes.
  auto grants = [](std::vector<PermissionGrant> g) { return json::List<PermissionGrant>(std::move(g)); };
  json::List<std::string> verbs257;
  // The four-digit suffix keeps the verbs ascending as text, which the 256-verb prefix taken below
  // needs in order to pass.
  for (int i = 0; i < 257; ++i) verbs257.push_back("v" + std::to_string(1000 + i));
  json::List<std::string> verbs256(std::vector<std::string>(verbs257.begin(), verbs257.begin() + 256));
  std::vector<PermissionGrant> grants257;
  // Each grant is valid and they are in order, so the count is the sole fault.
  for (int i = 0; i < 257; ++i) grants257.push_back({"r" + std::to_string(1000 + i), {"read"}});

  struct Case {
    std::string what;
    json::List<PermissionGrant> grants;
    std::string want;
  };
  // Null and empty verbs give different messages because requireUnique reports the null while the
  // later count test reports the empty list. "verbs 256" and "verbs 257" sit on either side of the
  // limit.
  const std::vector<Case> cases = {
      {"null", json::List<PermissionGrant>(), label + " must be an explicit array"},
      {"empty", json::List<PermissionGrant>::Empty(), ""},
      {"valid", grants({{"registry:team/app", {"pull", "push"}}, {"repo:team", {"read"}}}), ""},
      {"verbs 256", grants({{"a", verbs256}}), ""},
      {"too many grants", grants(grants257), label + " has 257 grants, limit 256"},
      {"prefix", grants({{"a", {"read"}}, {"a/", {"read"}}}),
       label + "[1].resourcePrefix \"a/\" is not a bounded resource identifier"},
      {"verbs null", grants({{"a", json::List<std::string>()}}), label + "[0].verbs must be an explicit array"},
      {"verbs empty", grants({{"a", json::List<std::string>::Empty()}}),
       label + "[0].verbs is empty or exceeds 256 entries"},
      {"verbs 257", grants({{"a", verbs257}}), label + "[0].verbs is empty or exceeds 256 entries"},
      {"bad verb", grants({{"a", {"read", "Write"}}}), label + "[0].verbs[1] \"Write\" is not a canonical identifier"},
      // A repeat is reported before any order test.
      {"repeat", grants({{"a", {"write", "read", "write"}}}), label + "[0].verbs repeats \"write\""},
      {"verb order", grants({{"a", {"write", "read"}}}),
       label + "[0].verbs is not in strictly ascending canonical order at 1"},
      {"grant order", grants({{"b", {"read"}}, {"a", {"read"}}}),
       label + " is not in strictly ascending canonical order at 1"},
      {"same prefix", grants({{"a", {"read"}}, {"a", {"write"}}}),
       label + " is not in strictly ascending canonical order at 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(validatePermissionGrants(label, c.grants)), c.want) << c.what;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
