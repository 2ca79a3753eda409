#include "platform/allocator.h"

#include <cstdlib>  // defines __GLIBC__ where glibc is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace morvak {

void RetainFreedMemory() {
#if defined(__GLIBC__)
  // Fixed values also stop glibc's own adjustment of the two thresholds.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
#endif
}

}  // namespace morvak
