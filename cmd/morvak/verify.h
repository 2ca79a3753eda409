// The record verbs: `record inspect` reports one record's kind, identity and
// canonical bytes; `record verify` proves a record of any kind against a
// trust bundle with the attestations given beside it. Neither opens a store
// or starts a signer.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/morvak/conventions.h"
#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"
#include "delivery/json/describe.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/verifier.h"

namespace morvak::cli {

// The answer of `record verify`.
struct verified {
  std::string kind;
  std::string identity;
  std::string epoch;   // the bundle's active epoch, whatever epochs the attestations name
  std::int64_t roles;  // attestations given (each verified), not distinct roles
  MORVAK_JSON(verified, kind, identity, epoch, roles)
};

// A record with the trust to prove it by.
struct loadedVerification {
  delivery::DecodedRecord record;
  delivery::Verifier verifier;
  std::vector<delivery::Attestation> attestations;  // in the order given
};

// Reads and decodes the record, then the bundle (into a verifier), then each
// attestation in order; the first failure writes its refusal to err and
// gives kExitRefused, and nothing after it is read.
std::expected<loadedVerification, int> loadVerification(std::string_view recordPath, std::string_view bundlePath,
                                                         std::span<const std::string> attestationPaths,
                                                         Output& err);

int recordInspect(Words words, Output& out, Output& err);
int recordVerify(Words words, Output& out, Output& err);

}  // namespace morvak::cli
