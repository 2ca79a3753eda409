#include "delivery/derive.h"

namespace morvak::delivery {

// Placeholder until the same-PR writeback is written.
Result<DerivedWriteback> Compiler::deriveWriteback(const CompileInput&, const Catalog&, const Catalog&,
                                                   const json::List<CoordinateProposal>&) const {
  return DerivedWriteback{};
}

}  // namespace morvak::delivery
