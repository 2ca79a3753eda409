// The delivery policy: the reviewed declaration of what the deliveries of a
// scope may do. One structure serves as the document read from a file and as
// the record kind "DeliveryPolicy"; one rule set holds both. Also the
// canonical copy and the content identity taken over it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "delivery/declarations/action.h"
#include "delivery/declarations/version.h"
#include "delivery/json/describe.h"
#include "delivery/records/limits.h"
#include "delivery/records/literals.h"
#include "delivery/records/record.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

// Policy documents are 1 to this many bytes.
inline constexpr std::int64_t kMaxPolicyBytes = 1048576;
// A bootstrap group collapses one cycle, which takes two members at least.
inline constexpr std::int64_t kMinBootstrapMembers = 2;

// What an authority prefix carries authority over.
inline constexpr std::array<std::string_view, 6> kAuthorityClasses = {"policy",   "executor", "classifier",
                                                                      "observer", "trust",    "materializer"};
// What a change below no component's paths does: refuse the compile, or
// impact every component.
inline constexpr std::array<std::string_view, 2> kUnknownChangesModes = {"refuse", "all"};
// The types an observer check may expect: an observation reports one
// literal (a list type has none), and never a secret. Chosen by the table's
// bounds, not by the literal rule's address, which a sanitizer build cannot
// compare in a constant expression.
inline constexpr auto kObservedTypes =
    valueTypesWhere<[](const ValueType& t) { return t.bounds != ValueBounds::kList && !t.secret; }>();

// One version policy that catalogs may select: its id and its scheme, a
// name of kCoordinateSchemes (delivery/declarations/version.h).
struct VersionPolicySpec {
  std::string id;
  std::string scheme;

  MORVAK_JSON(VersionPolicySpec, id, scheme)
};

// A repository path that carries delivery authority, and the component it
// belongs to.
struct AuthorityPrefix {
  std::string path;
  std::string class_;  // "policy", "executor", "classifier", "observer", "trust" or "materializer"
  std::string component;

  MORVAK_JSON(AuthorityPrefix, path, (class_, "class"), component)
};

// The stage output that carries the next policy.
struct PolicySnapshot {
  std::string component;
  std::string stage;
  std::string output;

  MORVAK_JSON(PolicySnapshot, component, stage, output)
};

struct ObserverCheckPolicy {
  std::string kind;          // unique within its observer
  std::string expectedType;  // a value type with a literal that names no secret (not "secret-ref", "string-list")
  std::string freshness;     // "immutable" or "live-read"

  MORVAK_JSON(ObserverCheckPolicy, kind, expectedType, freshness)
};

struct ObserverPolicy {
  std::string id;
  std::string executor;
  json::List<ObserverCheckPolicy> checks;
  json::List<std::string> resourcePrefixes;

  MORVAK_JSON(ObserverPolicy, id, executor, checks, resourcePrefixes)
};

// Components that may form one dependency cycle.
struct BootstrapGroupPolicy {
  std::string id;
  json::List<std::string> members;

  MORVAK_JSON(BootstrapGroupPolicy, id, members)
};

struct PolicySpec {
  std::string catalogPath;
  std::string unknownChanges;  // "refuse" or "all"
  json::List<std::string> noEffectPrefixes;
  json::List<AuthorityPrefix> authorityPrefixes;
  PolicySnapshot policySnapshot;
  json::List<std::string> materializerPaths;
  json::List<ActionPolicy> actions;
  json::List<ObserverPolicy> observers;
  json::List<VersionPolicySpec> versionPolicies;
  json::List<BootstrapGroupPolicy> bootstrapGroups;
  json::List<RecordRef> trustedArtifacts;  // "TrustedArtifact" records, strictly ascending
  Limits limits;

  MORVAK_JSON(PolicySpec, catalogPath, unknownChanges, noEffectPrefixes, authorityPrefixes, policySnapshot,
              materializerPaths, actions, observers, versionPolicies, bootstrapGroups, trustedArtifacts, limits)
};

// A list its canonical copy keeps in the order given: one the policy's own
// rules already hold ascending.
struct KeptOrder {};
inline constexpr KeptOrder kKeptOrder{};

// Each list of a policy, in member order, with the limit whose ceiling
// bounds it and the order of its canonical copy: X(list, limit, order), the
// order by a member of its entries, as texts (std::identity) or kKeptOrder.
// The explicit-array rule, the bound refusals (checkListBounds), the
// canonical copy (canonicalPolicy) and the reference's rows read it, so a
// list is declared here alone; a test holds every list of PolicySpec's
// description to a row.
#define MORVAK_POLICY_LIST_CEILINGS(X)                         \
  X(noEffectPrefixes, maxChanges, std::identity{})             \
  X(authorityPrefixes, maxChanges, &AuthorityPrefix::path)     \
  X(materializerPaths, maxChanges, std::identity{})            \
  X(actions, maxStages, &ActionPolicy::id)                     \
  X(observers, maxChecks, &ObserverPolicy::id)                 \
  X(versionPolicies, maxComponents, &VersionPolicySpec::id)    \
  X(bootstrapGroups, maxComponents, &BootstrapGroupPolicy::id) \
  X(trustedArtifacts, maxComponents, kKeptOrder)

#define MORVAK_POLICY_LIST_CEILING_ROW_(list, limit, order) MORVAK_LIST_CEILING_ROW(list, limit)
inline constexpr ListCeiling kPolicyListCeilings[] = {MORVAK_POLICY_LIST_CEILINGS(MORVAK_POLICY_LIST_CEILING_ROW_)};
#undef MORVAK_POLICY_LIST_CEILING_ROW_

// The ceiling of a policy list, checked at compile time to be a list of the
// table.
consteval std::int64_t policyListCeiling(std::string_view list) { return listCeilingIn(kPolicyListCeilings, list); }

// The policy document, and the record kind "DeliveryPolicy".
struct Policy final : RecordOf<Policy> {
  static constexpr std::string_view kKind = "DeliveryPolicy";
  std::string apiVersion;
  std::string kind;
  PolicySpec spec;

  // The record envelope, the explicit lists, then validatePolicy.
  Status validateRecord() const override;
  MORVAK_JSON_RECORD(Policy)
};

// Reads and validates one policy document (any layout the strict reader
// accepts); the lists stay in their given order.
Result<Policy> DecodePolicy(std::string_view bytes);
// DecodePolicy's size rule, given only a size: what it says of an input of that
// many bytes, so a file too large to read gets the same refusal.
Status CheckPolicySize(std::int64_t size);

// Every rule of a policy; the first broken one is reported. Each list is
// bounded before its entries are read.
Status validatePolicy(const Policy& policy);

// The first check of observer, in list order, of the given kind; null when
// there is none. The pointer views observer.
const ObserverCheckPolicy* findObserverCheck(const ObserverPolicy& observer, std::string_view kind);

// resource equals prefix, or continues it after "/" or ":".
bool validateResourcePrefix(std::string_view resource, std::string_view prefix);

// True when resource lies under one of the prefixes.
bool resourceAllowed(std::string_view resource, const json::List<std::string>& prefixes);

// A deep copy with every list present and sorted by its key; trustedArtifacts
// keep their order, which a valid policy already holds ascending. Validates
// nothing.
Policy canonicalPolicy(const Policy& policy);

// The content identity: the SHA-256 of the canonical JSON of the canonical
// copy, so it does not depend on declaration order. Fails only when the
// canonical encoding does. Callers pass validated policies.
Result<std::string> PolicyIdentity(const Policy& policy);

// One scheme per entry of a policy's version policies, by id, taken in list
// order: a scheme of kCoordinateSchemes gives its version policy, any other
// scheme is skipped. The policy's own rules have already refused unknown
// schemes and repeated ids; were an id repeated, its last usable entry holds.
std::map<std::string, std::shared_ptr<const versionPolicy>> builtinVersionPolicies(
    const json::List<VersionPolicySpec>& entries);

MORVAK_JSON_EXTERN(VersionPolicySpec, AuthorityPrefix, PolicySnapshot, ObserverCheckPolicy, ObserverPolicy,
                   BootstrapGroupPolicy, PolicySpec, Policy)

}  // namespace morvak::delivery
