#include "platform/allocator.h"

#include <sys/resource.h>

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
  // Each arena of its own a thread is given reserves 64 MiB of address
  // space: under a limit the threads share the first instead, or they take
  // what the limit leaves and, once it is used up, every allocation of
  // theirs becomes a mapping of its own.
  struct rlimit as {};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 1);
#endif
}

void ReturnFreedMemory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace morvak
