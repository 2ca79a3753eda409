// The store keys of records, attestations, transition slots and checkpoints,
// all under one root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/records/record.h"
#include "platform/error.h"

namespace morvak::delivery {

// Every store key begins with the schema version and "/".
inline constexpr std::string_view kKeyRoot = "morvak/v1alpha2/";

// objects/<slug>/<shard>/<identity>
Result<std::string> ObjectKey(const RecordRef& ref);
// attestations/<slug>/<shard>/<identity>/<role>/<epoch>: no key identity, so
// a store holds at most one attestation per record, role and epoch.
Result<std::string> AttestationKey(const RecordRef& payload, std::string_view role, std::string_view epoch);
// The segments of a scope's slot keys: scopes/<scope>/<segment>/<16-digit
// generation>.
inline constexpr std::string_view kScopesSegment = "scopes";
inline constexpr std::string_view kTransitionsSegment = "transitions";
inline constexpr std::string_view kCheckpointsSegment = "checkpoints";

// What the slots hold, in the reference's words: a transition slot the
// identity CommitTransition writes, a checkpoint slot what ReadCheckpoint
// decodes.
inline constexpr std::string_view kTransitionSlotHolds =
    "the identity of the generation's `StateTransition`: its 64 lowercase hexadecimal characters, with no line end";
inline constexpr std::string_view kCheckpointSlotHolds =
    "the canonical bytes of a `Checkpoint` record of that generation itself, not an identity";

// scopes/<scope>/transitions/<16-digit generation>
Result<std::string> TransitionSlotKey(std::string_view scope, std::int64_t generation);
// scopes/<scope>/checkpoints/<16-digit generation>
Result<std::string> CheckpointKey(std::string_view scope, std::int64_t generation);

// The root followed by the segments joined with "/", then validated.
Result<std::string> backendKey(const std::vector<std::string_view>& segments);
// The key lies under the root and passes the backends' key rule.
Status validateBackendKey(std::string_view key);

}  // namespace morvak::delivery
