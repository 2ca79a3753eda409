// `plan check`: one advisory check of a reviewed change against a prior
// state in a local store, with plan and check attested as planner through
// the custody signer and stored beside their attestations.
#pragma once

#include <string>

#include "cmd/morvak/environment.h"
#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"
#include "delivery/json/describe.h"

namespace morvak::cli {

struct planCheckResult {
  std::string planIdentity;
  std::string checkIdentity;
  std::string status;
  std::string humanView;

  MORVAK_JSON(planCheckResult, planIdentity, checkIdentity, status, humanView)
};

int planCheck(Words words, Invocation& invocation, Output& out, Output& err);

}  // namespace morvak::cli
