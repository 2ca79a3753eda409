#include "delivery/derive.h"

#include "delivery/render.h"

namespace morvak::delivery {

// Placeholders until the compile driver and the impact analysis are written.
Result<CompileResult> Compiler::Compile(const CompileInput&) const { return Failf("compile is not built yet"); }
Result<derivation> Compiler::derive(const CompileInput&, const Catalog&, const Catalog&) const {
  return derivation{};
}

}  // namespace morvak::delivery
