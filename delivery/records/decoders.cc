#include "delivery/records/decoders.h"

#include "delivery/records/trust.h"

namespace morvak::delivery {
namespace {

// Made at its first use, so a start-up that hands a table down before it
// finds it made whatever the order of the program's static objects.
DecoderTable& handedDecoders() {
  static DecoderTable table;
  return table;
}

}  // namespace

void useDecoders(DecoderTable table) { handedDecoders() = std::move(table); }

Decoder findDecoder(std::string_view kind) {
  const DecoderTable& table = handedDecoders();
  const auto it = table.find(kind);
  return it == table.end() ? nullptr : it->second;
}

DecoderTable trustDecoders() { return decodersOf<TrustBundle, TrustTransition>(); }

}  // namespace morvak::delivery
