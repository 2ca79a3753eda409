// Moved to testsupport/trust_fixture.h; this forwarder stays only until the
// last test that names the old path includes the new one.
#pragma once

#include "testsupport/trust_fixture.h"
