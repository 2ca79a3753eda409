// The record decoders a program of this folder's level hands the codec
// (delivery/records/decoders.h): every decodable kind.
#pragma once

#include "delivery/records/decoders.h"

namespace morvak::delivery {

// The decoder table: planDecoders() and the ledger's kinds, 23 in all,
// every kind of the registry but WritebackPatch, which never decodes.
DecoderTable ledgerDecoders();

}  // namespace morvak::delivery
