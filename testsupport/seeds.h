// Fuzz seeds made from the trust fixture: canonical records of every
// decodable kind, the attestations that prove them, provenance documents,
// and scenarios (a bundle, a record and its attestations together). The fuzz
// targets write them out when they are run, so the seeds follow the record
// types instead of going stale as files. Free of GoogleTest, like the
// fixture; made in seeds.cc, compiled once for every fuzz target.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/declarations/artifacts.h"
#include "delivery/records/attest.h"
#include "delivery/records/record.h"
#include "delivery/records/trust.h"

namespace morvak::delivery::fixture {

// Every key of the seeds comes from one of these seed bytes, so a fuzz
// target can sign again with whichever of them a mutated bundle names.
inline constexpr int kFirstKeySeed = 1;
inline constexpr int kLastKeySeed = 29;

// Seed name (a file name) -> bytes.
using SeedSet = std::map<std::string, std::string>;

// The roles the registry requires for the kind.
std::vector<std::string> requiredRoles(std::string_view kind);

TrustedArtifact seedArtifact(std::string status);

// One record of each shape the seeds cover, by name; every decodable kind
// has at least one (a test holds the set to the decoder table).
std::vector<std::pair<std::string, std::unique_ptr<Record>>> seedRecords();

// A record with the trust material that proves it.
struct Scenario {
  TrustBundle bundle;
  std::unique_ptr<Record> record;
  std::vector<Attestation> attestations;
};

// Each seed record attested in the active epoch by every role its kind
// requires, the same in the retained epoch, and one with extra roles.
std::vector<std::pair<std::string, Scenario>> seedScenarios();

// A scenario as the verifier targets read it: the canonical bytes of the
// bundle, the record and each attestation, one document a line (canonical
// JSON holds no raw line feed).
std::string scenarioDocument(const Scenario& s);

// The documents of a scenario document, in order.
std::vector<std::string_view> splitDocuments(std::string_view text);

SeedSet recordSeeds();

SeedSet attestationSeeds();

SeedSet scenarioSeeds();

// The seed artifact's provenance in canonical bytes and laid out by hand,
// members in declaration order, as a build tool might write it.
SeedSet provenanceSeeds();

}  // namespace morvak::delivery::fixture
