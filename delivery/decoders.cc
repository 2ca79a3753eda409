// delivery/ itself: the registry's start-up, which hands the record codec
// the decoder of every kind before the program's main runs. Programs link
// it through morvak_delivery, whole, as nothing calls into it.
#include "delivery/ledger/decoders.h"

namespace morvak::delivery {
namespace {

const HandDecoders kRegistryDecoders(ledgerDecoders());

}  // namespace
}  // namespace morvak::delivery
