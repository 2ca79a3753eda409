/*
 * Checks one action declaration against fixed tables and stops at the first broken rule, whose
 * message comes back in the Status. Fields are judged in steps: known words first, then the
 * combination of role, binding, type and flags, then the size bounds. Effect templates are judged
 * afterwards, because they look up effect kinds and inputs that must already have passed. The
 * public functions run single parts of this for other callers; validateActionPolicy runs the whole
 * in order and shares one input index between both template lists. The sets and the index borrow
 * text from the lists being checked, so those lists must not change during a call.
 */
#include "delivery/declarations/action.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "delivery/declarations/stage.h"
#include "delivery/declarations/version.h"
#include "delivery/records/literals.h"
#include "delivery/records/validate.h"
#include "platform/format.h"

namespace morvak::delivery {
namespace {

using Words = std::span<const std::string_view>;

// The tables below hold spans over these arrays rather than copies. The arrays therefore need
// static storage, which namespace scope gives them; a span over a temporary would dangle.
template <std::size_t N>
using WordArray = std::array<std::string_view, N>;

constexpr WordArray<1> kSource = {"source"};
constexpr WordArray<1> kCoordinate = {"coordinate"};
constexpr WordArray<1> kArtifact = {"artifact"};
constexpr WordArray<1> kSecretReference = {"secret-reference"};
constexpr WordArray<1> kValue = {"value"};
constexpr WordArray<3> kDigestOutputs = {"artifact", "policy-snapshot", "evidence"};
constexpr WordArray<1> kGitObject = {kTypeGitObject};
constexpr WordArray<1> kDigest = {kTypeDigest};
constexpr WordArray<1> kSecretRef = {kTypeSecretRef};
// A plan or provider value may be of any type but a secret's.
constexpr auto kAllButSecret = valueTypesWhere<[](const ValueType& t) { return !t.secret; }>();
constexpr WordArray<1> kSubjectHead = {"subject-head"};
// Both this list and the next are picked by a type's bounds, not by its name, so a new entry among
// the value types falls under the right bounds rule without an edit here.
constexpr auto kStrings = valueTypesWhere<[](const ValueType& t) { return t.bounds == ValueBounds::kBytes; }>();
constexpr auto kStringList = valueTypesWhere<[](const ValueType& t) { return t.bounds == ValueBounds::kList; }>();

// The admitted combinations of a field: every field that passes the rules
// matches one row. fixed rows demand required and immutable both true.
struct FieldRow {
  bool output;
  Words roles;
  std::string_view binding;
  // A type matches if it is any one of these; binding, by contrast, is a single word per row.
  Words types;
  bool fixed;
};

constexpr std::array<FieldRow, 7> kFieldRows = {{
    {false, kSource, "subject-head", kGitObject, true},
    {false, kCoordinate, "coordinate", kCoordinateSchemeNames, true},
    {false, kArtifact, "plan", kDigest, true},
    {false, kSecretReference, "plan", kSecretRef, false},
    {false, kValue, "plan", kAllButSecret, false},
    {true, kDigestOutputs, "provider", kDigest, true},
    {true, kValue, "provider", kAllButSecret, false},
}};

// Bit values, so that a claim can name several parts to check with |, as in kType | kRole |
// kFlags, which is 13.
enum Part : unsigned { kRole = 1, kBinding = 2, kType = 4, kFlags = 8 };

// What a claim's message names after the field's label.
enum class ClaimArg { kNone, kRole, kCoordinateTypes };

// A value that belongs to one row: a field that carries it must match that
// row (of the field's own direction) in the parts the claim names, else the
// claim's message. Claims are tried in this order; the first broken one is
// reported.
struct FieldClaim {
  // One of kRole, kBinding or kType: checkCombination reads anything else as the type.
  Part on;
  Words values;
  unsigned checks;
  // The number of %s must agree with arg: one for kNone, two for the others.
  std::string_view message;  // %s the field's label; a second %s, when arg names one
  ClaimArg arg;
};

// Together these leave only the rows above. Take an input with role value: the subject-head and
// coordinate claims refuse those bindings, so plan remains, and the secret-ref claim refuses that
// type, which leaves exactly the kAllButSecret row. The last claim also reaches inputs, since
// artifact is a role in both directions; it then compares with the input row for artifact.
constexpr std::array<FieldClaim, 7> kFieldClaims = {{
    {kRole, kSource, kBinding, "%s source role must use subject-head binding", ClaimArg::kNone},
    {kBinding, kSubjectHead, kType | kRole | kFlags,
     "%s subject-head binding must be a required immutable git-object/source field", ClaimArg::kNone},
    {kRole, kCoordinate, kBinding, "%s coordinate role must use coordinate binding", ClaimArg::kNone},
    {kBinding, kCoordinate, kType | kRole | kFlags,
     "%s coordinate binding must be a required immutable %s/coordinate field", ClaimArg::kCoordinateTypes},
    {kRole, kSecretReference, kBinding | kType, "%s secret-reference role must be a plan-bound secret-ref input",
     ClaimArg::kNone},
    {kType, kSecretRef, kRole | kBinding, "%s secret-ref type must be a plan-bound secret-reference input",
     ClaimArg::kNone},
    {kRole, kDigestOutputs, kType | kFlags, "%s %s field must be a required immutable digest", ClaimArg::kRole},
}};

// The types a coordinate field may take, as a claim names them:
// "semver-or-counter".
const std::string& coordinateTypesWord() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Deriving it from kCoordinateSchemeNames keeps the message in step with the types the
  // row accepts.
  static const std::string word = [] {
    std::string w;
    for (const std::string_view name : kCoordinateSchemeNames) {
      if (!w.empty()) w += "-or-";
      w += name;
    }
    return w;
  }();
  return word;
}

bool rowHas(const FieldRow& row, Part part, const FieldPolicy& f) {
  switch (part) {
    case kRole: return oneOf(f.role, row.roles);
    case kBinding: return f.binding == row.binding;
    case kType: return oneOf(f.type, row.types);
    // A row that isn't fixed accepts any flags; a fixed one needs both, so required without
    // immutable fails.
    case kFlags: return !row.fixed || (f.required && f.immutable);
  }
  return false;
}

// Expects role, binding and type to be known words for the direction. Example: an input with role
// source, binding subject-head and type digest keeps the first claim, then breaks the second,
// because the source row admits only git-object.
Status checkCombination(std::string_view g, const FieldPolicy& f, bool output) {
  for (const FieldClaim& claim : kFieldClaims) {
    const std::string_view value = claim.on == kRole ? f.role : claim.on == kBinding ? f.binding : f.type;
    if (!oneOf(value, claim.values)) continue;
    const FieldRow* row = nullptr;
    // A claimed value selects at most one row per direction, so the first match is enough. A claim
    // on the plan binding would break this, as three input rows share it.
    for (const FieldRow& r : kFieldRows) {
      if (r.output == output && rowHas(r, claim.on, f)) {
        row = &r;
        break;
      }
    }
    // No row means the value has no place in this direction. An output of type secret-ref ends
    // here: no output row admits it, so the claim fails without comparing any part.
    bool holds = row != nullptr;
    for (Part part : {kRole, kBinding, kType, kFlags}) {
      if (holds && (claim.checks & part) != 0) holds = rowHas(*row, part, f);
    }
    if (holds) continue;
    switch (claim.arg) {
      case ClaimArg::kRole: return Failf(claim.message, g, f.role);
      case ClaimArg::kCoordinateTypes: return Failf(claim.message, g, coordinateTypesWord());
      case ClaimArg::kNone: break;
    }
    return Failf(claim.message, g);
  }
  return {};
}

// The byte and item bounds a type carries.
enum class Bounds { kBytesOnly, kList, kNone };

// Ties a group of types to the shape their three bounds must have and to the message for a wrong
// shape.
struct BoundsRow {
  Words types;
  Bounds bounds;
  std::string_view message;
};

constexpr std::array<BoundsRow, 3> kBoundsRows = {{
    {kStrings, Bounds::kBytesOnly, "%s bounded string requires maxBytes only"},
    {kStringList, Bounds::kList, "%s string-list requires positive coherent maxBytes/maxItems/maxItemBytes"},
    {{}, Bounds::kNone, "%s fixed-size field carries collection or byte bounds"},
}};

Status checkBounds(std::string_view g, const FieldPolicy& f) {
  if (f.maxBytes < 0 || f.maxBytes > kMaxFieldBytes) {
    return Failf("%s.maxBytes %d is outside 0..%d", g, f.maxBytes, kMaxFieldBytes);
  }
  if (f.maxItems < 0 || f.maxItems > kMaxFieldItems) return Failf("%s.maxItems %d is outside 0..1024", g, f.maxItems);
  if (f.maxItemBytes < 0 || f.maxItemBytes > kMaxFieldBytes) {
    return Failf("%s.maxItemBytes %d is outside 0..%d", g, f.maxItemBytes, kMaxFieldBytes);
  }
  // The last row is the default for a type that no row lists, such as a digest. Its own type list
  // is empty and matches nothing, so it must stay last.
  const BoundsRow* row = &kBoundsRows.back();
  for (const BoundsRow& r : kBoundsRows) {
    if (oneOf(f.type, r.types)) {
      row = &r;
      break;
    }
  }
  bool holds = false;
  switch (row->bounds) {
    case Bounds::kBytesOnly: holds = f.maxBytes >= 1 && f.maxItems == 0 && f.maxItemBytes == 0; break;
    case Bounds::kList:
      // One item may not be larger than the whole value, but the product is not compared: maxBytes
      // 4096, maxItems 8 and maxItemBytes 1024 pass although 8 full items would need 8192. With
      // maxItemBytes 5000 the field is refused.
      holds = f.maxBytes >= 1 && f.maxItems >= 1 && f.maxItemBytes >= 1 && f.maxItemBytes <= f.maxBytes;
      break;
    case Bounds::kNone: holds = f.maxBytes == 0 && f.maxItems == 0 && f.maxItemBytes == 0; break;
  }
  if (!holds) return Failf(row->message, g);
  return {};
}

// The rules of one field after its name.
Status checkField(std::string_view g, const FieldPolicy& f, bool output) {
  // Unknown words are refused before the combination is judged, so that a misspelt role is
  // reported as unsupported and doesn't slip past claims that match on exact words.
  if (!validValueType(f.type)) return refuseUnsupported(std::string(g) + ".type", f.type, kValueTypes);
  if (!output) {
    if (!oneOf(f.binding, kInputBindings)) return refuseUnsupported(std::string(g) + ".binding", f.binding, kInputBindings);
    if (!oneOf(f.role, kInputRoles)) {
      return Failf("%s.role %q is unsupported for an input%s", g, f.role, AcceptedWords(kInputRoles));
    }
  } else {
    if (!oneOf(f.binding, kOutputBindings)) return Failf("%s.binding %q is not provider", g, f.binding);
    if (!oneOf(f.role, kOutputRoles)) {
      return Failf("%s.role %q is unsupported for an output%s", g, f.role, AcceptedWords(kOutputRoles));
    }
  }
  MORVAK_TRY(checkCombination(g, f, output));
  // Refused for inputs and outputs alike, even for a secret-ref input whose combination is
  // otherwise admitted.
  if (f.sensitive) return Failf("%s requests a sensitive stored field", g);
  return checkBounds(g, f);
}

// The action's inputs by name; the first of a name wins, though the field
// rules have already refused repeats.
using InputIndex = std::unordered_map<std::string_view, const FieldPolicy*>;

// Keys and pointers refer into the given list, which must outlive the index and stay unmodified.
InputIndex indexInputs(const json::List<FieldPolicy>& inputs) {
  InputIndex index;
  index.reserve(inputs.size());
  for (const FieldPolicy& f : inputs) index.emplace(f.name, &f);
  return index;
}

// Exactly one source of the value may be filled in: the input binding refuses a literal and the
// literal binding refuses an input name.
Status checkExpectation(std::string_view x, const InputIndex& inputs, std::string_view binding,
                        std::string_view type, std::string_view value, std::string_view input) {
  // A proof expects one literal.
  if (!oneOf(type, kProofTypes)) {
    return Failf("%s.type %q is unsupported for an effect proof%s", x, type, AcceptedWords(kProofTypes));
  }
  if (binding == "input") {
    if (!value.empty()) return Failf("%s input binding carries a literal", x);
    MORVAK_TRY(validateIdentifier(Sprintf("%s.input", x), input));
    const auto found = inputs.find(input);
    const FieldPolicy* f = found == inputs.end() ? nullptr : found->second;
    // The secret test goes by role, and is needed because the secret-reference row leaves the
    // flags free: such an input could be both required and immutable. A type mismatch is refused
    // too, so a digest expectation cannot name a git-object input.
    if (f == nullptr || f->type != type || !f->required || !f->immutable || f->role == "secret-reference") {
      return Failf("%s must name a required immutable non-secret input with matching type", x);
    }
    return {};
  }
  if (binding == "literal") {
    // The size test comes before validLiteral, so an overlong value is refused without being
    // parsed.
    if (!input.empty() || value.size() > kMaxLiteralBytes || !validLiteral(type, value)) {
      return Failf("%s is not a valid active-policy literal", x);
    }
    return {};
  }
  return refuseUnsupported(std::string(x) + ".binding", binding, kProofBindings);
}

// Each template passes three steps in turn: its words, the uniqueness of its selector, then its
// expected value. The coverage test waits until all have passed.
Status checkTemplates(std::string_view t, const json::List<EffectProof>& templates, bool coverage,
                      const ActionPolicy& action, const InputIndex& inputs) {
  const std::unordered_set<std::string_view> kinds(action.effectKinds.begin(), action.effectKinds.end());
  std::unordered_set<std::string> selectors;
  std::unordered_set<std::string_view> covered;
  for (std::size_t i = 0; i < templates.size(); ++i) {
    const EffectProof& p = templates[i];
    const auto e = [&] { return Sprintf("%s[%d]", t, i); };
    MORVAK_TRY(labelOnFailure(
        [&](std::string_view l) -> Status {
          const std::string el(l);
          MORVAK_TRY(validateEffectKind(el + ".effectKind", p.effectKind));
          if (!kinds.contains(p.effectKind)) {
            return Failf("%s names effect kind %q outside the action", el, p.effectKind);
          }
          MORVAK_TRY(validateIdentifier(el + ".observer", p.observer));
          return validateIdentifier(el + ".kind", p.kind);
        },
        e));
    // Identifiers hold no NUL, so the joined key is unambiguous.
    std::string selector = p.effectKind + '\0' + p.observer + '\0' + p.kind;
    // The expected value is not part of the key, so two templates with the same selector are
    // refused even if they expect different values. The message reads from p because selector has
    // been moved from.
    if (!selectors.insert(std::move(selector)).second) {
      return Failf("%s repeats effect/observer/kind selector %s/%s/%s", t, p.effectKind, p.observer, p.kind);
    }
    const ProofExpectation& x = p.expected;
    MORVAK_TRY(labelOnFailure(
        [&](std::string_view l) {
          return checkExpectation(std::string(l) + ".expected", inputs, x.binding, x.type, x.value, x.input);
        },
        e));
    covered.insert(p.effectKind);
  }
  if (!coverage) return {};
  // With effect kinds create and destroy and proofs for create alone, destroy is reported. An
  // empty template list fails on the first kind, while an action with no kinds has nothing to
  // cover.
  for (const std::string& kind : action.effectKinds) {
    if (!covered.contains(kind)) return Failf("action %q has no active-policy proof for effect kind %q", action.id, kind);
  }
  return {};
}

}  // namespace

// Takes the same label and value arguments as validateIdentifier, which lets requireUnique call it
// for each effect kind.
Status validateEffectKind(std::string_view label, std::string_view kind) {
  if (!oneOf(kind, kEffectKinds)) return refuseUnsupported(label, kind, kEffectKinds);
  return {};
}

Status validateProofExpectation(std::string_view label, const json::List<FieldPolicy>& inputs,
                                std::string_view binding, std::string_view type, std::string_view value,
                                std::string_view input) {
  // The index is built anew on each call. If the list repeats a name, the lookup sees the first
  // field of that name.
  return checkExpectation(label, indexInputs(inputs), binding, type, value, input);
}

Status validateEffectTemplates(std::string_view label, const json::List<EffectProof>& templates, bool coverage,
                               const ActionPolicy& action) {
  return checkTemplates(label, templates, coverage, action, indexInputs(action.inputs));
}

// Names are compared within one call only, so an input and an output of the same action may share
// a name.
Status validateFieldPolicies(std::string_view label, const json::List<FieldPolicy>& fields, bool output) {
  std::unordered_set<std::string_view> names;
  names.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldPolicy& f = fields[i];
    const auto g = [&] { return Sprintf("%s[%d]", label, i); };
    MORVAK_TRY(labelOnFailure([&](std::string_view l) { return validateIdentifier(std::string(l) + ".name", f.name); }, g));
    if (!names.insert(f.name).second) return Failf("%s repeats field %q", label, f.name);
    MORVAK_TRY(labelOnFailure([&](std::string_view l) { return checkField(l, f, output); }, g));
  }
  return {};
}

Status validateActionPolicy(std::string_view label, const ActionPolicy& a, const Limits& limits) {
  const std::string l(label);
  if (a.componentTypes.empty()) return Failf("%s.componentTypes has no members", l);
  MORVAK_TRY(validateIdentifier(l + ".provider", a.provider));
  constexpr std::string_view kPrefix = "sha256:";
  // Length and prefix are settled first: 7 characters plus 64 make 71. The substr below then
  // starts inside the string and hands validateDigest exactly 64 characters.
  if (a.executor.size() != kPrefix.size() + 64 || !a.executor.starts_with(kPrefix)) {
    return Failf("%s.executor %q is not an immutable SHA-256 executor", l, a.executor);
  }
  MORVAK_TRY(validateDigest(l + ".executor", std::string_view(a.executor).substr(kPrefix.size())));
  MORVAK_TRY(validateIdentifier(l + ".credentialClass", a.credentialClass));
  // An absent list is refused, whereas an explicit empty one gets past this test. componentTypes
  // is missing here because it was already required to have members.
  if (a.inputs.is_null() || a.outputs.is_null() || a.permissions.is_null() || a.effectKinds.is_null() ||
      a.effectPredicates.is_null() || a.effectProofs.is_null() || a.resourcePrefixes.is_null() ||
      a.secretPrefixes.is_null() || a.lockPrefixes.is_null() || a.observerIds.is_null()) {
    return Failf("%s arrays must be explicit", l);
  }
  if (longerThan(a.inputs, limits.maxInputs) || longerThan(a.outputs, limits.maxOutputs)) {
    return Failf("action %q exceeds input or output limits", a.id);
  }
// Each table entry expands to one longerThan test followed by ||, and the false in the condition
// closes the last one. The list name doubles as member and as lookup key, so a list added to the
// table is bounded here too.
#define MORVAK_ACTION_LIST_OVER_(list, limit) longerThan(a.list, actionListCeiling(#list)) ||
  if (MORVAK_ACTION_LIST_CEILINGS(MORVAK_ACTION_LIST_OVER_) false) {
    return Failf("action %q exceeds an active policy collection bound", a.id);
  }
#undef MORVAK_ACTION_LIST_OVER_
  const Limits& c = kHardLimits;
  MORVAK_TRY(requireUnique(l + ".componentTypes", a.componentTypes, validateIdentifier));
  MORVAK_TRY(validateFieldPolicies(l + ".inputs", a.inputs, false));
  MORVAK_TRY(validateFieldPolicies(l + ".outputs", a.outputs, true));

  std::unordered_set<std::string_view> granted;
  for (std::size_t i = 0; i < a.permissions.size(); ++i) {
    const PermissionGrant& grant = a.permissions[i];
    const auto p = [&] { return Sprintf("%s.permissions[%d]", l, i); };
    MORVAK_TRY(labelOnFailure(
        [&](std::string_view pl) { return validateResource(std::string(pl) + ".resourcePrefix", grant.resourcePrefix); },
        p));
    // Only equal text counts as a repeat; a prefix that lies within another one is accepted as a
    // separate grant.
    if (!granted.insert(grant.resourcePrefix).second) {
      return Failf("%s.permissions repeats resource prefix %q", l, grant.resourcePrefix);
    }
    MORVAK_TRY(labelOnFailure(
        [&](std::string_view pl) -> Status {
          if (grant.verbs.empty()) return Failf("%s.verbs has no members", pl);
          // Verb lists sit inside the grants and have no entry in the ceilings table, so they are
          // bounded here, before requireUnique walks them.
          if (longerThan(grant.verbs, c.maxInputs)) {
            return Failf("%s.verbs has %d members, absolute limit %d", pl, grant.verbs.size(), c.maxInputs);
          }
          return requireUnique(std::string(pl) + ".verbs", grant.verbs, validateIdentifier);
        },
        p));
  }

  MORVAK_TRY(requireUnique(l + ".effectKinds", a.effectKinds, validateEffectKind));
  // Built only after the inputs have passed their field rules, so each name stands for one field.
  const InputIndex inputs = indexInputs(a.inputs);
  // Predicates may leave an effect kind without a template, but proofs may not: an action with
  // kind create passes with empty effectPredicates and fails with empty effectProofs.
  MORVAK_TRY(checkTemplates(l + ".effectPredicates", a.effectPredicates, false, a, inputs));
  MORVAK_TRY(checkTemplates(l + ".effectProofs", a.effectProofs, true, a, inputs));
  MORVAK_TRY(requireUnique(l + ".resourcePrefixes", a.resourcePrefixes, validateResource));
  MORVAK_TRY(requireUnique(l + ".secretPrefixes", a.secretPrefixes, validateResource));
  MORVAK_TRY(requireUnique(l + ".lockPrefixes", a.lockPrefixes, validateResource));
  MORVAK_TRY(requireUnique(l + ".observerIds", a.observerIds, validateIdentifier));
  MORVAK_TRY(validateIdentifier(l + ".retryClass", a.retryClass));
  // The member defaults to 0, so a timeout that was never set is refused as well; 86400 is the
  // largest accepted.
  if (a.timeoutSeconds < 1 || a.timeoutSeconds > kMaxTimeoutSeconds) {
    return Failf("%s.timeoutSeconds %d is outside 1..%d", l, a.timeoutSeconds, kMaxTimeoutSeconds);
  }
  return {};
}

// Names the same four types as MORVAK_JSON_EXTERN in the header; the two lists belong together
// when a type is added.
MORVAK_JSON_INSTANTIATE(FieldPolicy, ProofExpectation, EffectProof, ActionPolicy)

}  // namespace morvak::delivery
