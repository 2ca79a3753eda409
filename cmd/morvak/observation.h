// The observation verbs: `observation observe` reads one live fact through
// the observers and answers it with its observer attestation in one
// envelope; `observation attest` attests a draft somebody else wrote. The
// custody signer of both sees only PATH, HOME and TMPDIR, never the read
// credential.
#pragma once

#include <string>
#include <string_view>

#include "cmd/morvak/environment.h"
#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"
#include "delivery/ledger/observation.h"
#include "delivery/records/attest.h"

namespace morvak::cli {

int observationObserve(Words words, Invocation& invocation, Output& out, Output& err);
int observationAttest(Words words, Invocation& invocation, Output& out, Output& err);

// The signer options both verbs take.
struct ObserverSignerOptions {
  std::string epoch;
  std::string keyId;
  std::string signer;
  std::string bundle;  // "" for none: nothing is then checked or verified
};

struct SignedObservation {
  int exit = kExitOk;
  delivery::Attestation attestation;  // empty unless exit is kExitOk
};

// Has the custody signer attest observation as "observer", the signer
// started with minimalSignerEnvironment(env) alone; with a bundle, the key
// and epoch must be its active observer's and the minted attestation must
// verify under it. Writes its own refusals to err.
SignedObservation signObserverAttestation(const ObserverSignerOptions& options,
                                          const delivery::Observation& observation, const Environment& env,
                                          Output& err);

// The moment t in UTC as "YYYY-MM-DDTHH:MM:SSZ", fractions of a second
// dropped.
std::string utcSeconds(WallClock::TimePoint t);

}  // namespace morvak::cli
