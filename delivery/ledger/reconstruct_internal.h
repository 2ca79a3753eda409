// What the walk's work ahead shows its tests, and nothing else uses.
#pragma once

#include <cstddef>
#include <functional>

namespace morvak::delivery {

// Called on a worker's thread each time a proof ahead of the walk waits for
// room in the walk's byte budget (what is held, finished proofs the walk has
// not taken among it, leaves too little beside the proofs under way), with
// the bytes the budget holds then. Set it only while no walk runs; empty
// (the default), nothing is called.
void SetAheadBudgetFilled(std::function<void(std::size_t held)> filled);

}  // namespace morvak::delivery
