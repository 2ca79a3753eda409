// The start-up of the tests of delivery/ledger/: the record codec decodes
// the kinds of that folder and of those below.
#include "delivery/ledger/decoders.h"

namespace {

const morvak::delivery::HandDecoders kLedgerTestDecoders(morvak::delivery::ledgerDecoders());

}  // namespace
