// `plan compare`: a plan's declared effects matched by resource against
// observations whose observer attestations verify under a trust bundle.
// Reads files only; nothing is stored or signed.
#pragma once

#include <cstdint>
#include <string>

#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"
#include "delivery/json/describe.h"

namespace morvak::cli {

struct comparedEffect {
  std::string stage;
  std::string kind;
  std::string resource;
  bool matched = false;
  MORVAK_JSON(comparedEffect, stage, kind, resource, matched)
};

struct comparedObservation {
  std::string observer;
  std::string resource;
  std::string check;
  bool matched = false;
  MORVAK_JSON(comparedObservation, observer, resource, check, matched)
};

struct planCompareResult {
  std::string planIdentity;
  json::List<comparedEffect> effects = json::List<comparedEffect>::Empty();
  json::List<comparedObservation> observations = json::List<comparedObservation>::Empty();
  std::int64_t unmatchedEffects = 0;
  std::int64_t unmatchedObservations = 0;
  std::string verdict;  // "clean" or "outside-plan"
  MORVAK_JSON(planCompareResult, planIdentity, effects, observations, unmatchedEffects, unmatchedObservations,
              verdict)
};

// plan compare --plan FILE --bundle FILE [--observation FILE]...; exit 1 for
// the verdict "outside-plan", after the answer is written.
int planCompare(Words words, Output& out, Output& err);

}  // namespace morvak::cli
