/*
 * Builds the decoder table for plans by adding Plan's decoders to the declaration ones.
 */
#include "delivery/compiler/decoders.h"

#include "delivery/compiler/plan.h"
#include "delivery/declarations/decoders.h"

namespace morvak::delivery {

DecoderTable planDecoders() {
  DecoderTable table = declarationDecoders();
  table.merge(decodersOf<Plan>());
  return table;
}

}  // namespace morvak::delivery
