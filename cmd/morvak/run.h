// `run inspect`: one delivery run read from a local store, with its stages.
// Reads that one record and nothing else: no ticket, result or acceptance,
// and not the run's attestations.
#pragma once

#include <string>

#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"
#include "delivery/json/describe.h"
#include "delivery/ledger/runs.h"

namespace morvak::cli {

struct stageView {
  std::string stage;
  bool accepted = false;  // never read here, so never true
  std::string result;     // likewise always empty
  MORVAK_JSON(stageView, stage, accepted, result)
};

// The answer of `run inspect`.
struct runView {
  std::string run;  // the identity word as given
  std::string plan;
  std::string scope;
  json::List<stageView> stages;  // the run's stages in its order
  MORVAK_JSON(runView, run, plan, scope, stages)
};

runView viewOf(const std::string& word, const delivery::DeliveryRun& run);

// run inspect --store DIR <run-identity>
int runInspect(Words words, Output& out, Output& err);

}  // namespace morvak::cli
