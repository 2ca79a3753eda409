// The records that start a scope's chain: the reviewed genesis candidate,
// which names everything the scope starts from, and the receipt of its
// import.
#pragma once

#include <string>
#include <string_view>

#include "delivery/declarations/catalog.h"
#include "delivery/declarations/policy.h"
#include "delivery/declarations/state.h"
#include "delivery/json/jsonschema.h"
#include "delivery/records/record.h"
#include "platform/error.h"
#include "platform/json_value.h"

namespace morvak::delivery {

struct GenesisCandidateSpec {
  std::string scope;
  RecordRef catalog;      // RepositoryCatalog
  RecordRef policy;       // DeliveryPolicy, by its record identity
  std::string source;     // Git object id
  RecordRef trustBundle;  // TrustBundle
  json::List<RecordRef> artifacts;     // TrustedArtifacts, ascending
  json::List<RecordRef> observations;  // any kind here, ascending
  // Held in any order and not judged here; the genesis snapshot's rules
  // apply once the import turns them into state.
  json::List<CoordinateCursor> cursors;
  json::List<DebtItem> debt;

  MORVAK_JSON(GenesisCandidateSpec, scope, catalog, policy, source, trustBundle, artifacts, observations, cursors,
              debt)
};

struct GenesisCandidate final : RecordOf<GenesisCandidate> {
  static constexpr std::string_view kKind = "GenesisCandidate";
  std::string apiVersion;
  std::string kind;
  GenesisCandidateSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(GenesisCandidate)
};

struct GenesisSpec {
  std::string scope;
  RecordRef candidate;   // GenesisCandidate
  RecordRef transition;  // StateTransition of generation 0
  RecordRef checkpoint;  // Checkpoint of generation 0

  MORVAK_JSON(GenesisSpec, scope, candidate, transition, checkpoint)
};

struct Genesis final : RecordOf<Genesis> {
  static constexpr std::string_view kKind = "Genesis";
  std::string apiVersion;
  std::string kind;
  GenesisSpec spec;

  Status validateRecord() const override;
  MORVAK_JSON_RECORD(Genesis)
};

// A genesis state names its policy by the record identity, and every compile
// requires the prior state's active policy to be the policy's content
// identity: refuses a policy whose two identities differ (its lists out of
// canonical order), naming both.
Status validateGenesisPolicy(const Policy& policy);

// Refuses cursors that leave a component of catalog unable to plan, naming
// the component: cursors out of strictly ascending component order, a cursor
// of a component catalog does not declare, a component whose version policy
// policy does not hold, a value that version policy refuses (the rule every
// compile holds a prior coordinate to), and a catalog component without a
// cursor.
Status validateGenesisCursors(const Catalog& catalog, const Policy& policy,
                              const json::List<CoordinateCursor>& cursors);

// Refuses debt the genesis snapshot cannot hold in its order, naming the
// items: a repeated id, or ids out of strictly ascending order.
Status validateGenesisDebt(const json::List<DebtItem>& debt);

// The trust bundle becomes the scope's root of trust, so the one a candidate
// is planned, attested and imported under must be of the candidate's scope:
// refuses a bundle of another, naming both scopes.
Status validateCandidateScope(std::string_view bundleScope, std::string_view candidateScope);

MORVAK_JSON_EXTERN(GenesisCandidateSpec, GenesisCandidate, GenesisSpec, Genesis)

}  // namespace morvak::delivery
