// `check status`: the stored and the live status of an advisory check that
// `plan check` stored, judged against a check environment document. It only
// reads the store.
#pragma once

#include "cmd/morvak/options.h"
#include "cmd/morvak/output.h"

namespace morvak::cli {

int checkStatus(Words words, Output& out, Output& err);

}  // namespace morvak::cli
