// The start-up of the tests of delivery/compiler/: the record codec decodes
// the kinds of that folder and of those below.
#include "delivery/compiler/decoders.h"

namespace {

const morvak::delivery::HandDecoders kCompilerTestDecoders(morvak::delivery::planDecoders());

}  // namespace
