/*
 * Starts from the table trustDecoders() returns, merges decoders for the three declaration kinds
 * into it, and returns the result.
 */
#include "delivery/declarations/decoders.h"

#include "delivery/declarations/artifacts.h"
#include "delivery/declarations/catalog.h"
#include "delivery/declarations/policy.h"

namespace morvak::delivery {

DecoderTable declarationDecoders() {
  DecoderTable table = trustDecoders();
  table.merge(decodersOf<Catalog, Policy, TrustedArtifact>());
  return table;
}

}  // namespace morvak::delivery
