/*
 * Pins down which action policies the validators accept and the exact text of each refusal. The
 * tests start from policies or fields known to pass, change a small part, and compare the message
 * with an expected string, where an empty string stands for success. The first test runs whole
 * policies through validateActionPolicy, and the later ones call the field, proof and effect
 * template validators directly with short labels. Since a validator reports one failure at a time,
 * cases that break two rules at once also fix the order of the checks. One test derives its
 * expectations from the value type table instead of listing them.
 */
#include "delivery/declarations/action.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "delivery/declarations/version.h"
#include "delivery/records/literals.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;

// The types a proof may expect, as its refusal lists them.
const std::string kProofTail = " (accepted: digest, semver, string, boolean, counter, integer, git-object, secret-ref)";

// Sixty-four lowercase hex digits, the length of a SHA-256 digest. With the seven bytes of
// "sha256:" the executor is 71 bytes long, which is why the length cases below use 70 and 72.
const std::string kHex = std::string(64, 'd');
// Label handed to validateActionPolicy. Most refusals start with it, while the ones about limits,
// collection bounds and proof coverage name the action by its id, "deploy", instead.
const std::string kLabel = "actions[0]";

// The one flag fixed sets both required and immutable, since most rules want the two together. A
// case that needs just one of them off clears it on a copy afterwards. The bounds default to zero,
// which is what fixed-size types such as digest or integer must carry.
FieldPolicy field(std::string name, std::string type, std::string binding, std::string role, bool fixed,
                  std::int64_t maxBytes = 0, std::int64_t maxItems = 0, std::int64_t maxItemBytes = 0) {
  // The values are positional, so their order has to follow the members of FieldPolicy. The
  // literal false is the sensitive flag, which a case sets by hand when it wants it.
  return {std::move(name), std::move(type), std::move(binding), std::move(role), fixed, fixed, false,
          maxBytes,        maxItems,        maxItemBytes};
}

// The empty third value is the literal, which has to stay empty when the expectation is bound to
// an input. The last value names the input whose value is expected.
ProofExpectation fromInput(std::string type, std::string input) { return {"input", std::move(type), "", input}; }

// Valid on its own: every list filled, every template covered.
ActionPolicy validAction() {
  // Many cases below index into these lists or repeat their values in the expected messages, so a
  // change of order or content here shifts what those cases break.
  ActionPolicy a;
  a.id = "deploy";
  a.componentTypes = {"service", "job"};
  a.provider = "kube";
  a.executor = "sha256:" + kHex;
  a.credentialClass = "deployer";
  // The image input is a required immutable digest, so the templates below may name it as their
  // expected value. The token input is neither required nor immutable, and as a secret-ref it
  // carries a byte bound.
  a.inputs = {field("source", "git-object", "subject-head", "source", true),
              field("image", "digest", "plan", "artifact", true),
              field("token", "secret-ref", "plan", "secret-reference", false, 256)};
  a.outputs = {field("release", "digest", "provider", "evidence", true)};
  // Two grants with different prefixes are needed, because one case turns the second prefix into
  // the first to provoke the repeat refusal.
  a.permissions = {{"kube:prod", {"update", "get"}}, {"kube:dev", {"get"}}};
  // The order matters to the coverage refusal: with no proofs at all, the kind reported missing is
  // "update", the first one here.
  a.effectKinds = {"update", "create"};
  // Only "update" has a predicate. That is accepted, because coverage of every effect kind is
  // asked of the proofs and not of the predicates.
  a.effectPredicates = {{"update", "registry", "manifest", fromInput("digest", "image")}};
  // One proof for each of the two effect kinds, the first bound to an input and the second to a
  // literal, so both forms of expectation are part of the passing baseline.
  a.effectProofs = {{"update", "registry", "manifest", fromInput("digest", "image")},
                    {"create", "forge", "status", {"literal", "string", "success", ""}}};
  a.resourcePrefixes = {"kube:prod"};
  a.secretPrefixes = {"vault:deploy"};
  a.lockPrefixes = {"lock:prod"};
  a.observerIds = {"registry", "forge"};
  a.retryClass = "standard";
  a.timeoutSeconds = 600;
  return a;
}

// Returns a copy of the hard limits, which a case can then lower without touching the constant or
// the other cases.
Limits atCeilings() { return kHardLimits; }

// Builds a list of n equal members for the cases that exceed a count. The copies would also break
// the uniqueness rules, so a message about the count shows that the count is checked first.
template <class T>
json::List<T> repeated(const T& value, std::size_t n) {
  return json::List<T>(std::vector<T>(n, value));
}

// Walks the rules of validateActionPolicy roughly in the order they are applied. When a case
// breaks two rules, the expected message belongs to the earlier one, so moving a check inside the
// validator can fail this test even if every rule is still enforced.
TEST(ValidateActionPolicy, EachRuleInStepOrder) {
  // An ASSERT, because every case below is a change to this policy. If the baseline were refused,
  // the messages of the cases would say nothing about their own changes.
  ASSERT_EQ(messageOf(validateActionPolicy(kLabel, validAction(), atCeilings())), "");

  const std::string l = kLabel;
  // The mutation receives the limits as well as the policy, so a case can exceed a limit either by
  // growing a list or by lowering the limit. The want string is the complete message, not a
  // fragment.
  struct Case {
    std::string name;
    std::function<void(ActionPolicy&, Limits&)> mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Each case also breaks a later rule, which must stay unreported.
      {"component types empty before provider",
       [](ActionPolicy& a, Limits&) {
         // An explicitly empty list, as opposed to the null list of the next case. Both get the
         // same refusal for component types, whereas a null observerIds further down is refused as
         // not explicit.
         a.componentTypes = json::List<std::string>::Empty();
         a.provider = "Kube";
       },
       l + ".componentTypes has no members"},
      {"component types null", [](ActionPolicy& a, Limits&) { a.componentTypes = {}; a.componentTypes.SetNull(); },
       l + ".componentTypes has no members"},
      {"provider",
       [](ActionPolicy& a, Limits&) {
         // The executor is emptied too, so the provider message shows that the provider is looked
         // at before the executor.
         a.provider = "Kube";
         a.executor = "";
       },
       l + ".provider \"Kube\" is not a canonical identifier"},
      {"executor 70 bytes", [](ActionPolicy& a, Limits&) { a.executor.pop_back(); },
       l + ".executor \"sha256:" + kHex.substr(1) + "\" is not an immutable SHA-256 executor"},
      {"executor 72 bytes", [](ActionPolicy& a, Limits&) { a.executor += "d"; },
       l + ".executor \"sha256:" + kHex + "d\" is not an immutable SHA-256 executor"},
      {"executor bare digest", [](ActionPolicy& a, Limits&) { a.executor = kHex + "1234567"; },
       l + ".executor \"" + kHex + "1234567\" is not an immutable SHA-256 executor"},
      {"executor upper case", [](ActionPolicy& a, Limits&) { a.executor = "sha256:" + std::string(64, 'D'); },
       l + ".executor \"" + std::string(64, 'D') + "\" is not a full nonzero lowercase SHA-256 digest"},
      {"credential class",
       [](ActionPolicy& a, Limits&) {
         // Nulling the inputs would lead to the "arrays must be explicit" refusal. Getting the
         // credential class message instead places that check ahead of the one for null lists.
         a.credentialClass = "";
         a.inputs.SetNull();
       },
       l + ".credentialClass \"\" is not a canonical identifier"},
      {"null list", [](ActionPolicy& a, Limits&) { a.observerIds.SetNull(); }, l + " arrays must be explicit"},
      {"inputs over the policy's limit",
       [](ActionPolicy& a, Limits& limits) {
         // The policy has three inputs, so a limit of 2 is exceeded by one. The 257 permissions
         // break the collection bound as well, which must come second.
         limits.maxInputs = 2;
         a.permissions = repeated(PermissionGrant{"kube:x", {"get"}}, 257);
       },
       "action \"deploy\" exceeds input or output limits"},
      {"outputs over the policy's limit", [](ActionPolicy&, Limits& limits) { limits.maxOutputs = 0; },
       "action \"deploy\" exceeds input or output limits"},
      // The ceiling, not the policy's maxInputs, bounds the permissions.
      {"257 permissions",
       [](ActionPolicy& a, Limits& limits) {
         // Three is exactly the number of inputs, so the input limit passes and the 257 grants are
         // what is refused. The grants have no verbs either, which shows that the count is checked
         // before any single grant.
         limits.maxInputs = 3;
         a.permissions = repeated(PermissionGrant{"Bad", {}}, 257);
       },
       "action \"deploy\" exceeds an active policy collection bound"},
      {"129 lock prefixes", [](ActionPolicy& a, Limits&) { a.lockPrefixes = repeated<std::string>("x", 129); },
       "action \"deploy\" exceeds an active policy collection bound"},
      {"1025 component types",
       [](ActionPolicy& a, Limits&) { a.componentTypes = repeated<std::string>("Bad", 1025); },
       "action \"deploy\" exceeds an active policy collection bound"},
      {"component type repeated", [](ActionPolicy& a, Limits&) { a.componentTypes = {"job", "job"}; },
       l + ".componentTypes repeats \"job\""},
      {"input rule before output rule",
       [](ActionPolicy& a, Limits&) {
         // Both lists hold a bad field, and the message names the input, so inputs are validated
         // before outputs.
         a.inputs[0].sensitive = true;
         a.outputs[0].binding = "plan";
       },
       l + ".inputs[0] requests a sensitive stored field"},
      {"output rules", [](ActionPolicy& a, Limits&) { a.outputs[0].binding = "plan"; },
       l + ".outputs[0].binding \"plan\" is not provider"},
      {"permission resource prefix", [](ActionPolicy& a, Limits&) { a.permissions[1].resourcePrefix = "kube::dev"; },
       l + ".permissions[1].resourcePrefix \"kube::dev\" contains an unsafe segment"},
      {"permission repeated", [](ActionPolicy& a, Limits&) { a.permissions[1].resourcePrefix = "kube:prod"; },
       l + ".permissions repeats resource prefix \"kube:prod\""},
      {"verbs empty", [](ActionPolicy& a, Limits&) { a.permissions[1].verbs = json::List<std::string>::Empty(); },
       l + ".permissions[1].verbs has no members"},
      {"257 verbs", [](ActionPolicy& a, Limits&) { a.permissions[0].verbs = repeated<std::string>("Get", 257); },
       l + ".permissions[0].verbs has 257 members, absolute limit 256"},
      {"verb repeated", [](ActionPolicy& a, Limits&) { a.permissions[0].verbs = {"get", "get"}; },
       l + ".permissions[0].verbs repeats \"get\""},
      {"effect kind", [](ActionPolicy& a, Limits&) { a.effectKinds[1] = "delete"; },
       l + ".effectKinds[1] \"delete\" is unsupported (accepted: create, update, replace, destroy)"},
      {"predicates before proofs",
       [](ActionPolicy& a, Limits&) {
         // "replace" is a supported kind but not one of this action's, which gives a different
         // refusal from the unknown "delete" above. The emptied proofs would fail coverage, so
         // this also shows that predicates are checked before proofs.
         a.effectPredicates[0].effectKind = "replace";
         a.effectProofs = json::List<EffectProof>::Empty();
       },
       l + ".effectPredicates[0] names effect kind \"replace\" outside the action"},
      {"proof coverage",
       [](ActionPolicy& a, Limits&) {
         // Removing the first proof leaves only the one for "create". Against the kinds create and
         // destroy, "create" is covered and "destroy" is not, so the latter is named. The
         // predicates are emptied because the remaining one names "update", which is no longer a
         // kind of the action and would be refused first.
         a.effectKinds = {"create", "destroy"};
         a.effectPredicates = json::List<EffectProof>::Empty();
         a.effectProofs.erase(a.effectProofs.begin());
       },
       "action \"deploy\" has no active-policy proof for effect kind \"destroy\""},
      {"resource prefix", [](ActionPolicy& a, Limits&) { a.resourcePrefixes = {"kube:prod", "kube:prod"}; },
       l + ".resourcePrefixes repeats \"kube:prod\""},
      {"secret prefix", [](ActionPolicy& a, Limits&) { a.secretPrefixes = {"/vault"}; },
       l + ".secretPrefixes[0] \"/vault\" is not a bounded resource identifier"},
      {"lock prefix", [](ActionPolicy& a, Limits&) { a.lockPrefixes = {"lock:prod", "lock:"}; },
       l + ".lockPrefixes[1] \"lock:\" contains an unsafe segment"},
      {"observer id", [](ActionPolicy& a, Limits&) { a.observerIds = {"forge", "forge"}; },
       l + ".observerIds repeats \"forge\""},
      {"retry class", [](ActionPolicy& a, Limits&) { a.retryClass = "-"; },
       l + ".retryClass \"-\" is not a canonical identifier"},
      {"timeout 0", [](ActionPolicy& a, Limits&) { a.timeoutSeconds = 0; },
       l + ".timeoutSeconds 0 is outside 1..86400"},
      {"timeout 86401", [](ActionPolicy& a, Limits&) { a.timeoutSeconds = 86401; },
       l + ".timeoutSeconds 86401 is outside 1..86400"},
  };
  // Policy and limits are built anew for each case, so a change made by one mutation cannot reach
  // the next. The case name is attached to the expectation because several cases share the same
  // message.
  for (const auto& c : cases) {
    ActionPolicy a = validAction();
    Limits limits = atCeilings();
    c.mutate(a, limits);
    EXPECT_EQ(messageOf(validateActionPolicy(kLabel, a, limits)), c.want) << c.name;
  }

  // Bounds that are met exactly pass.
  ActionPolicy edge = validAction();
  // The upper end of the accepted range 1..86400. The refused neighbour 86401 is among the cases
  // above.
  edge.timeoutSeconds = 86400;
  Limits tight = atCeilings();
  // The valid action has three inputs and one output, so both limits are met with nothing to
  // spare. Lowering either by one gives the refusal tested above.
  tight.maxInputs = 3;
  tight.maxOutputs = 1;
  EXPECT_EQ(messageOf(validateActionPolicy(kLabel, edge, tight)), "");
}

// Every admitted combination of the field table passes; each row's claim
// refuses a field that breaks it, with that claim's message.
TEST(ValidateFieldPolicies, CombinationTable) {
  // The output flag goes to validateFieldPolicies as its last argument and selects which bindings
  // and roles are allowed: false applies the input rules, true the output rules.
  struct Row {
    std::string name;
    bool output;
    FieldPolicy f;
  };
  // The secret reference appears both with and without the fixed flag, since that role does not
  // demand a required immutable field. The last row sits at the top of all three ranges, 1048576
  // bytes, 1024 items and 1048576 bytes an item, while "input value string" uses the smallest byte
  // bound, 1.
  const std::vector<Row> admitted = {
      {"source", false, field("f", "git-object", "subject-head", "source", true)},
      {"coordinate semver", false, field("f", "semver", "coordinate", "coordinate", true)},
      {"coordinate counter", false, field("f", "counter", "coordinate", "coordinate", true)},
      {"input artifact", false, field("f", "digest", "plan", "artifact", true)},
      {"secret reference", false, field("f", "secret-ref", "plan", "secret-reference", false, 64)},
      {"secret reference fixed", false, field("f", "secret-ref", "plan", "secret-reference", true, 64)},
      {"input value string", false, field("f", "string", "plan", "value", false, 1)},
      {"input value list", false, field("f", "string-list", "plan", "value", true, 8, 2, 8)},
      {"input value integer", false, field("f", "integer", "plan", "value", false)},
      {"output artifact", true, field("f", "digest", "provider", "artifact", true)},
      {"output policy snapshot", true, field("f", "digest", "provider", "policy-snapshot", true)},
      {"output evidence", true, field("f", "digest", "provider", "evidence", true)},
      {"output value", true, field("f", "boolean", "provider", "value", false)},
      {"output value list", true, field("f", "string-list", "provider", "value", false, 1048576, 1024, 1048576)},
  };
  // Each field goes into a list of its own. All rows use the name "f", so putting them into one
  // list would trip the rule against repeated names.
  for (const auto& r : admitted) {
    EXPECT_EQ(messageOf(validateFieldPolicies("in", json::List<FieldPolicy>({r.f}), r.output)), "") << r.name;
  }

  // Every refused row is the only member of its list, so its message always carries index 0.
  const std::string g = "in[0]";
  // These copies start from an admitted field and clear one of the two flags that field() sets
  // together, so the refusal can only come from that single flag.
  FieldPolicy sourceMutable = field("f", "git-object", "subject-head", "source", true);
  sourceMutable.immutable = false;
  FieldPolicy coordinateOptional = field("f", "semver", "coordinate", "coordinate", true);
  coordinateOptional.required = false;
  FieldPolicy artifactMutable = field("f", "digest", "plan", "artifact", true);
  artifactMutable.immutable = false;
  // An unbounded integer value on the plan binding is admitted in the table above, so the
  // sensitive flag alone causes the refusal.
  FieldPolicy sensitive = field("f", "integer", "plan", "value", false);
  sensitive.sensitive = true;
  // The pairing of role and binding is tested from both sides: a source role on another binding
  // gets the role's message, while a subject-head binding with another role gets the binding's
  // message. String rows carry a byte bound of 1 so that their bounds are in order and the
  // combination is what fails.
  const std::vector<Row> refused = {
      {"unknown type", false, field("f", "float", "plan", "value", false)},
      {"input binding", false, field("f", "string", "provider", "value", false, 1)},
      {"input role", false, field("f", "digest", "plan", "evidence", true)},
      {"output binding", true, field("f", "digest", "plan", "evidence", true)},
      {"output role", true, field("f", "git-object", "provider", "source", true)},
      {"source on plan", false, field("f", "git-object", "plan", "source", true)},
      {"source mutable", false, sourceMutable},
      {"subject-head value", false, field("f", "git-object", "subject-head", "value", true)},
      {"coordinate on plan", false, field("f", "semver", "plan", "coordinate", true)},
      {"coordinate optional", false, coordinateOptional},
      {"coordinate string", false, field("f", "string", "coordinate", "coordinate", true, 1)},
      {"secret reference string", false, field("f", "string", "plan", "secret-reference", false, 1)},
      {"secret-ref value", false, field("f", "secret-ref", "plan", "value", false, 1)},
      {"secret-ref output", true, field("f", "secret-ref", "provider", "value", false, 1)},
      {"artifact mutable", false, artifactMutable},
      {"evidence string", true, field("f", "string", "provider", "evidence", true, 1)},
      {"sensitive", false, sensitive},
  };
  // Matched to the refused rows by position alone: want[i] is the message for refused[i]. A row
  // added to one list needs its counterpart at the same place in the other.
  const std::vector<std::string> want = {
      g + ".type \"float\" is unsupported (accepted: digest, semver, string, boolean, counter, integer, git-object, "
          "secret-ref, string-list)",
      g + ".binding \"provider\" is unsupported (accepted: plan, subject-head, coordinate)",
      g + ".role \"evidence\" is unsupported for an input (accepted: artifact, coordinate, source, value, "
          "secret-reference)",
      g + ".binding \"plan\" is not provider",
      g + ".role \"source\" is unsupported for an output (accepted: artifact, policy-snapshot, evidence, value)",
      g + " source role must use subject-head binding",
      g + " subject-head binding must be a required immutable git-object/source field",
      g + " subject-head binding must be a required immutable git-object/source field",
      g + " coordinate role must use coordinate binding",
      g + " coordinate binding must be a required immutable semver-or-counter/coordinate field",
      g + " coordinate binding must be a required immutable semver-or-counter/coordinate field",
      g + " secret-reference role must be a plan-bound secret-ref input",
      g + " secret-ref type must be a plan-bound secret-reference input",
      g + " secret-ref type must be a plan-bound secret-reference input",
      g + " artifact field must be a required immutable digest",
      g + " evidence field must be a required immutable digest",
      g + " requests a sensitive stored field",
  };
  // An ASSERT rather than an EXPECT, because the loop reads want[i] for every refused row and
  // would run past the end of a shorter list.
  ASSERT_EQ(refused.size(), want.size());
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const Row& r = refused[i];
    EXPECT_EQ(messageOf(validateFieldPolicies("in", json::List<FieldPolicy>({r.f}), r.output)), want[i]) << r.name;
  }
}

// Covers the checks on names and on the three numeric bounds. Fields here use admitted
// combinations of type, binding and role, so a refusal comes from the name or from a number.
TEST(ValidateFieldPolicies, NamesAndBoundsByType) {
  struct Case {
    std::string name;
    // A list instead of a single field, because a repeated name takes two members. There the types
    // differ, which shows that the name alone decides.
    std::vector<FieldPolicy> fields;
    std::string want;
  };
  const std::string g = "in[0]";
  // The item bound has to fit into the whole: 9 bytes an item against 8 bytes in total is refused.
  // The product is not limited, as the admitted list of the previous test shows with 2 items of up
  // to 8 bytes under a total of 8. The negative byte count on an integer gets the range message,
  // although an integer may carry no bounds at all.
  const std::vector<Case> cases = {
      {"empty list", {}, ""},
      {"name", {field("F", "integer", "plan", "value", false)}, g + ".name \"F\" is not a canonical identifier"},
      {"repeated name",
       {field("a", "integer", "plan", "value", false), field("a", "boolean", "plan", "value", false)},
       "in repeats field \"a\""},
      {"string without bytes", {field("a", "string", "plan", "value", false, 0)},
       g + " bounded string requires maxBytes only"},
      // The range rule comes before the rule of the type.
      {"string bytes over range", {field("a", "string", "plan", "value", false, 1048577)},
       g + ".maxBytes 1048577 is outside 0..1048576"},
      {"negative bytes", {field("a", "integer", "plan", "value", false, -1)}, g + ".maxBytes -1 is outside 0..1048576"},
      {"items over range", {field("a", "string-list", "plan", "value", false, 8, 1025, 8)},
       g + ".maxItems 1025 is outside 0..1024"},
      {"item bytes over range", {field("a", "string-list", "plan", "value", false, 8, 1, 1048577)},
       g + ".maxItemBytes 1048577 is outside 0..1048576"},
      {"string with items", {field("a", "secret-ref", "plan", "secret-reference", false, 8, 1, 0)},
       g + " bounded string requires maxBytes only"},
      {"list item over whole", {field("a", "string-list", "plan", "value", false, 8, 2, 9)},
       g + " string-list requires positive coherent maxBytes/maxItems/maxItemBytes"},
      {"list without items", {field("a", "string-list", "plan", "value", false, 8, 0, 8)},
       g + " string-list requires positive coherent maxBytes/maxItems/maxItemBytes"},
      {"fixed with bytes", {field("a", "boolean", "plan", "value", false, 0, 0, 1)},
       g + " fixed-size field carries collection or byte bounds"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(validateFieldPolicies("in", json::List<FieldPolicy>(c.fields), false)), c.want) << c.name;
  }
}

// The type lists of the field and proof rules follow the value-type table
// and the coordinate schemes row by row.
TEST(ValidateFieldPolicies, TypesFollowTheTables) {
  // Reduces the result to yes or no, for the checks where only acceptance depends on the table row
  // and the wording of a refusal is covered elsewhere.
  const auto accepts = [](const FieldPolicy& f, bool output) {
    return validateFieldPolicies("in", json::List<FieldPolicy>({f}), output).has_value();
  };
  // Expectations are computed from the flags of each row, so a type added to the table is tested
  // here without a new case. If the validators kept a separate list of types, a difference from
  // the table would show up as a failure.
  for (const ValueType& t : kValueTypeTable) {
    const std::string name(t.name);
    // Gives each type bounds that suit its kind: none for fixed-size types, 64 bytes for bounded
    // ones, and for lists also 4 items of 16 bytes, which is coherent because 16 does not exceed
    // 64.
    const std::int64_t bytes = t.bounds == ValueBounds::kNone ? 0 : 64;
    const std::int64_t items = t.bounds == ValueBounds::kList ? 4 : 0;
    const std::int64_t itemBytes = t.bounds == ValueBounds::kList ? 16 : 0;
    // Neither field is required or immutable, because the value role does not ask for it. They
    // differ only in binding, "plan" for inputs and "provider" for outputs.
    const FieldPolicy value = field("f", name, "plan", "value", false, bytes, items, itemBytes);
    const FieldPolicy output = field("f", name, "provider", "value", false, bytes, items, itemBytes);
    // A plan or provider value is of any type but a secret's.
    EXPECT_EQ(accepts(value, false), !t.secret) << name;
    EXPECT_EQ(accepts(output, true), !t.secret) << name;
    // The bounds a type carries.
    const std::string inputRole = t.secret ? "secret-reference" : "value";
    // A secret type is accepted as an input only in the secret-reference role, so the role follows
    // the row. This gives every type one admissible field to start from.
    const FieldPolicy role = field("f", name, "plan", inputRole, false, bytes, items, itemBytes);
    EXPECT_TRUE(accepts(role, false)) << name;
    // Takes the same admissible field and removes its bounds. Only types that carry none may still
    // pass, so a string or a list must now be refused.
    FieldPolicy unbounded = role;
    unbounded.maxBytes = unbounded.maxItems = unbounded.maxItemBytes = 0;
    EXPECT_EQ(accepts(unbounded, false), t.bounds == ValueBounds::kNone) << name;
    // A coordinate is of a scheme's type.
    const bool scheme = std::find(kCoordinateSchemeNames.begin(), kCoordinateSchemeNames.end(), t.name) !=
                        kCoordinateSchemeNames.end();
    // The field has no bounds, so a bounded type such as string breaks its bounds rule as well.
    // Expecting the coordinate message for it fixes that the binding is judged before the bounds.
    EXPECT_EQ(messageOf(validateFieldPolicies(
                  "in", json::List<FieldPolicy>({field("f", name, "coordinate", "coordinate", true)}), false)),
              scheme ? "" : "in[0] coordinate binding must be a required immutable semver-or-counter/coordinate field")
        << name;
    // A proof expects a type with a single literal.
    const FieldPolicy fixed = field("f", name, "plan", inputRole, true, bytes, items, itemBytes);
    // There are three outcomes. A type without a literal form, such as string-list, is refused as
    // a proof type. A secret type gets past that step but is then refused as an input, even though
    // the field is required and immutable. Every other type passes.
    EXPECT_EQ(messageOf(validateProofExpectation("x", json::List<FieldPolicy>({fixed}), "input", name, "", "f")),
              t.literal != nullptr ? (t.secret ? "x must name a required immutable non-secret input with matching type"
                                               : "")
                                   : "x.type \"" + name + "\" is unsupported for an effect proof" + kProofTail)
        << name;
  }
  // The other direction of the lookup above: each coordinate scheme has to be a known value type,
  // otherwise no row of the loop would ever have tested it.
  for (const CoordinateScheme& s : kCoordinateSchemes) EXPECT_TRUE(validValueType(s.name)) << s.name;
}

// Calls validateEffectTemplates directly, so the messages start with the short label "t" and not
// with the action's. The action supplies what the templates are checked against: its effect kinds
// and its inputs.
TEST(ValidateEffectTemplates, SelectorsAndExpectations) {
  // The token input of the valid action is not required, so refusing it would not prove that
  // secrecy matters. The signer added here leaves secrecy as the only reason.
  ActionPolicy action = validAction();
  // A secret reference that passes every other rule of an expected input.
  action.inputs.push_back(field("signer", "secret-ref", "plan", "secret-reference", true, 256));
  const std::string t = "t";
  // The three selector parts come first, in the order the repeat message prints them: effect kind,
  // observer and check kind, as in create/o/k.
  const auto proof = [](std::string kind, std::string observer, std::string check, ProofExpectation x) {
    return EffectProof{std::move(kind), std::move(observer), std::move(check), std::move(x)};
  };
  const ProofExpectation image = fromInput("digest", "image");
  // The coverage flag tells the validator to demand a template for each of the action's effect
  // kinds. It is set for proofs and left off for predicates, so the same empty list passes in one
  // case and is refused in the other.
  struct Case {
    std::string name;
    std::vector<EffectProof> templates;
    bool coverage;
    std::string want;
  };
  // The observer "o" is not among the action's observer ids, yet a template with it passes below,
  // so at this level an observer only has to be a canonical identifier. Unknown, differently typed
  // and secret inputs share one message on purpose of the rule being single: the named input must
  // meet all its conditions at once.
  const std::vector<Case> cases = {
      {"empty predicates", {}, false, ""},
      {"empty proofs with kinds", {}, true, "action \"deploy\" has no active-policy proof for effect kind \"update\""},
      {"kind", {proof("delete", "o", "k", image)}, false,
       "t[0].effectKind \"delete\" is unsupported (accepted: create, update, replace, destroy)"},
      {"kind outside", {proof("destroy", "o", "k", image)}, false,
       "t[0] names effect kind \"destroy\" outside the action"},
      {"observer", {proof("create", "O", "k", image)}, false, "t[0].observer \"O\" is not a canonical identifier"},
      {"check kind", {proof("create", "o", "", image)}, false, "t[0].kind \"\" is not a canonical identifier"},
      {"selector repeated", {proof("create", "o", "k", image), proof("create", "o", "k", image)}, false,
       "t repeats effect/observer/kind selector create/o/k"},
      {"expectation type", {proof("create", "o", "k", fromInput("string-list", "image"))}, false,
       "t[0].expected.type \"string-list\" is unsupported for an effect proof" + kProofTail},
      {"input with literal", {proof("create", "o", "k", {"input", "digest", "x", "image"})}, false,
       "t[0].expected input binding carries a literal"},
      {"input name", {proof("create", "o", "k", fromInput("digest", "Image"))}, false,
       "t[0].expected.input \"Image\" is not a canonical identifier"},
      {"input unknown", {proof("create", "o", "k", fromInput("digest", "other"))}, false,
       "t[0].expected must name a required immutable non-secret input with matching type"},
      {"input type differs", {proof("create", "o", "k", fromInput("git-object", "image"))}, false,
       "t[0].expected must name a required immutable non-secret input with matching type"},
      {"input secret", {proof("create", "o", "k", fromInput("secret-ref", "token"))}, false,
       "t[0].expected must name a required immutable non-secret input with matching type"},
      {"input secret, required and immutable", {proof("create", "o", "k", fromInput("secret-ref", "signer"))}, false,
       "t[0].expected must name a required immutable non-secret input with matching type"},
      {"literal with input", {proof("create", "o", "k", {"literal", "string", "ok", "image"})}, false,
       "t[0].expected is not a valid active-policy literal"},
      {"literal 513 bytes", {proof("create", "o", "k", {"literal", "string", std::string(513, 'a'), ""})}, false,
       "t[0].expected is not a valid active-policy literal"},
      {"literal of its type", {proof("create", "o", "k", {"literal", "boolean", "yes", ""})}, false,
       "t[0].expected is not a valid active-policy literal"},
      {"binding", {proof("create", "o", "k", {"output", "digest", "", ""})}, false,
       "t[0].expected.binding \"output\" is unsupported (accepted: input, literal)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(validateEffectTemplates(t, json::List<EffectProof>(c.templates), c.coverage, action)), c.want)
        << c.name;
  }
  // 512 bytes is the longest literal.
  const json::List<EffectProof> longest = {proof("create", "o", "k", {"literal", "string", std::string(512, 'a'), ""})};
  // Together with the refused literal of 513 bytes this fixes the limit from both sides.
  EXPECT_EQ(messageOf(validateEffectTemplates(t, longest, false, action)), "");
  // A selector once among predicates and once among proofs is two lists.
  ActionPolicy both = validAction();
  // Every selector now occurs in both lists, for example update/registry/manifest. This passes
  // because repeats are looked for within one list at a time.
  both.effectPredicates = both.effectProofs;
  EXPECT_EQ(messageOf(validateActionPolicy(kLabel, both, atCeilings())), "");
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
