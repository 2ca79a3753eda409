// The record codec's decoder table, handed down to it: the codec knows no
// record type of the folders above its own, so it decodes by the table its
// program gives it at start-up. Every program's is the registry's
// (delivery/decoders.cc, every kind); a folder's test program hands it the
// kinds of that folder and of those below. Each folder with record kinds
// names them in its own decoders.h.
#pragma once

#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "delivery/records/record.h"

namespace morvak::delivery {

using Decoder = Result<std::unique_ptr<Record>> (*)(json::Value);
using DecoderTable = std::map<std::string_view, Decoder>;

// The strict decoders of the record types Rs, each under its kind.
template <class... Rs>
DecoderTable decodersOf() {
  return DecoderTable{{Rs::kKind, &decodeLedger<Rs>}...};
}

// Gives the codec the table it decodes by, in place of any it had: once, at
// start-up, before any record is decoded or any thread is started.
void useDecoders(DecoderTable table);

// Hands table to the codec as it is made: a program's start-up, as a static
// object of one of its sources.
struct HandDecoders {
  explicit HandDecoders(DecoderTable table) { useDecoders(std::move(table)); }
};

// The decoder of kind in the table handed down, or null.
Decoder findDecoder(std::string_view kind);

// The decoders of this folder's kinds: TrustBundle and TrustTransition.
DecoderTable trustDecoders();

}  // namespace morvak::delivery
