// The record decoders a program of this folder's level hands the codec
// (delivery/records/decoders.h).
#pragma once

#include "delivery/records/decoders.h"

namespace morvak::delivery {

// declarationDecoders() and the plan's kind, DeliveryPlan.
DecoderTable planDecoders();

}  // namespace morvak::delivery
