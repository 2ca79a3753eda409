// delivery/ itself: only what must know every record kind, above all of
// delivery/'s subsystem folders; programs link it through morvak_delivery.
//
// The decoder table: one strict decoder per decodable record kind, in the
// order of the kind registry.
//
// WritebackPatch is a registry row with no record type and never decodes.
#include "delivery/records/decoders.h"

#include "delivery/compiler/plan.h"
#include "delivery/declarations/artifacts.h"
#include "delivery/declarations/catalog.h"
#include "delivery/declarations/policy.h"
#include "delivery/ledger/admission.h"
#include "delivery/ledger/check.h"
#include "delivery/ledger/genesis.h"
#include "delivery/ledger/observation.h"
#include "delivery/ledger/runs.h"
#include "delivery/ledger/state_chain.h"
#include "delivery/records/trust.h"

namespace morvak::delivery {

void registerDecoders(std::map<std::string_view, Decoder>& table) {
  table.emplace("RepositoryCatalog", &decodeLedger<Catalog>);
  table.emplace("DeliveryPolicy", &decodeLedger<Policy>);
  table.emplace("DeliveryPlan", &decodeLedger<Plan>);
  table.emplace("StateSnapshot", &decodeLedger<StateSnapshot>);
  table.emplace("StateTransition", &decodeLedger<StateTransition>);
  table.emplace("Admission", &decodeLedger<Admission>);
  table.emplace("Settlement", &decodeLedger<Settlement>);
  table.emplace("Checkpoint", &decodeLedger<Checkpoint>);
  table.emplace("RecoveryRecord", &decodeLedger<RecoveryRecord>);
  table.emplace("Observation", &decodeLedger<Observation>);
  table.emplace("DeliveryRun", &decodeLedger<DeliveryRun>);
  table.emplace("StageTicket", &decodeLedger<StageTicket>);
  table.emplace("AttemptReceipt", &decodeLedger<AttemptReceipt>);
  table.emplace("StageResult", &decodeLedger<StageResult>);
  table.emplace("StageAcceptance", &decodeLedger<StageAcceptance>);
  table.emplace("CompletionReceipt", &decodeLedger<CompletionReceipt>);
  table.emplace("ReleaseManifest", &decodeLedger<ReleaseManifest>);
  table.emplace("TrustBundle", &decodeLedger<TrustBundle>);
  table.emplace("TrustTransition", &decodeLedger<TrustTransition>);
  table.emplace("TrustedArtifact", &decodeLedger<TrustedArtifact>);
  table.emplace("GenesisCandidate", &decodeLedger<GenesisCandidate>);
  table.emplace("Genesis", &decodeLedger<Genesis>);
  table.emplace("DeliveryCheck", &decodeLedger<DeliveryCheck>);
}

}  // namespace morvak::delivery
