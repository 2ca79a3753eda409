#include "platform/workers.h"

#include <sched.h>

#include <cerrno>
#include <cstddef>
#include <memory>

namespace morvak {

int AvailableCores() {
  // The mask may be wider than a cpu_set_t on a machine of many CPUs: grow
  // it until the kernel takes it.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
    if (set == nullptr) return 1;
    CPU_ZERO_S(size, set.get());
    if (sched_getaffinity(0, size, set.get()) == 0) {
      const int n = CPU_COUNT_S(size, set.get());
      return n > 0 ? n : 1;
    }
    if (errno != EINVAL) return 1;
  }
  return 1;
}

}  // namespace morvak
