// The start-up of the tests of delivery/records/: the record codec decodes
// the kinds of that folder and of those below.
#include "delivery/records/decoders.h"

namespace {

const morvak::delivery::HandDecoders kRecordsTestDecoders(morvak::delivery::trustDecoders());

}  // namespace
