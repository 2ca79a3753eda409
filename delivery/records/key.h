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
// scopes/<scope>/transitions/<16-digit generation>
Result<std::string> TransitionSlotKey(std::string_view scope, std::int64_t generation);
// scopes/<scope>/checkpoints/<16-digit generation>
Result<std::string> CheckpointKey(std::string_view scope, std::int64_t generation);

// The root followed by the segments joined with "/", then validated.
Result<std::string> backendKey(const std::vector<std::string_view>& segments);
// The key lies under the root and passes the backends' key rule.
Status validateBackendKey(std::string_view key);

}  // namespace morvak::delivery
