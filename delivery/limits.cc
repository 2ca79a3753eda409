#include "delivery/limits.h"
