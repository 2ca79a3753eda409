/*
 * Builds the ledger level's decoder table by taking the plan level's table and merging in decoders
 * for the 17 record types listed here. A new ledger kind becomes decodable through this table only
 * once its type joins that list.
 */
#include "delivery/ledger/decoders.h"

#include "delivery/compiler/decoders.h"
#include "delivery/ledger/admission.h"
#include "delivery/ledger/check.h"
#include "delivery/ledger/genesis.h"
#include "delivery/ledger/observation.h"
#include "delivery/ledger/runs.h"
#include "delivery/ledger/state_chain.h"

namespace morvak::delivery {

DecoderTable ledgerDecoders() {
  DecoderTable table = planDecoders();
  table.merge(decodersOf<StateSnapshot, StateTransition, Admission, Settlement, Checkpoint, RecoveryRecord,
                         Observation, DeliveryRun, StageTicket, AttemptReceipt, StageResult, StageAcceptance,
                         CompletionReceipt, ReleaseManifest, GenesisCandidate, Genesis, DeliveryCheck>());
  return table;
}

}  // namespace morvak::delivery
