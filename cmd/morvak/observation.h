// The observation verbs: `observation observe` reads one live fact through
// the observers and answers it with its observer attestation in one
// envelope; `observation attest` attests a draft somebody else wrote. The
// custody signer of both sees only PATH, HOME and TMPDIR, never the read
// credential.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/morvak/environment.h"
#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"
#include "delivery/ledger/observation.h"
#include "delivery/ledger/observer_checks.h"
#include "delivery/records/attest.h"
#include "platform/format.h"

namespace morvak::cli {

namespace observeimpl {

constexpr std::string checkWordList(std::string_view beforeLast) {
  std::vector<std::string_view> words;
  for (const delivery::ObserverCheck& c : delivery::kObserverChecks) words.push_back(c.word);
  return JoinWordsOr(words, beforeLast);
}
constexpr std::string checkWordsForUsage() { return checkWordList(", or "); }
constexpr std::string observeDescription() { return "read one real fact (" + checkWordList(",\nor ") + ") and sign it"; }

// A text made at compile time, kept for the program's life.
template <std::string (*make)()>
struct FrozenText {
  static constexpr std::size_t kSize = make().size();
  static constexpr std::array<char, kSize> kChars = [] {
    std::array<char, kSize> chars{};
    const std::string text = make();
    for (std::size_t i = 0; i < kSize; ++i) chars[i] = text[i];
    return chars;
  }();
  static constexpr std::string_view kView{kChars.data(), kSize};
};

}  // namespace observeimpl

// The check words of `observation observe`, from the check table: as its
// usage line lists them ("a, b, or c"), and its help description.
inline constexpr std::string_view kObserveCheckList =
    observeimpl::FrozenText<&observeimpl::checkWordsForUsage>::kView;
inline constexpr std::string_view kObserveDescription =
    observeimpl::FrozenText<&observeimpl::observeDescription>::kView;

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
