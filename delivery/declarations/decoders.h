// The record decoders a program of this folder's level hands the codec
// (delivery/records/decoders.h).
#pragma once

#include "delivery/records/decoders.h"

namespace morvak::delivery {

// trustDecoders() and the declarations' kinds: RepositoryCatalog,
// DeliveryPolicy and TrustedArtifact.
DecoderTable declarationDecoders();

}  // namespace morvak::delivery
