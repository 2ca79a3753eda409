// The start-up of the tests of delivery/declarations/: the record codec decodes
// the kinds of that folder and of those below.
#include "delivery/declarations/decoders.h"

namespace {

const morvak::delivery::HandDecoders kDeclarationsTestDecoders(morvak::delivery::declarationDecoders());

}  // namespace
