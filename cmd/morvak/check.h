// `check status`: the stored and the live status of an advisory check that
// `plan check` stored, judged against a check environment document. It only
// reads the store.
#pragma once

#include <string>

#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"
#include "delivery/json/describe.h"

namespace morvak::cli {

struct checkStatusAnswer {
  std::string checkIdentity;
  std::string storedStatus;
  std::string liveStatus;
  bool stale = false;
  std::string reason;

  MORVAK_JSON(checkStatusAnswer, checkIdentity, storedStatus, liveStatus, stale, reason)
};

int checkStatus(Words words, Output& out, Output& err);

}  // namespace morvak::cli
