#include "platform/workers.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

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

int ThreadsWithinAddressSpace(int wanted) {
  if (wanted < 1) return 0;
  struct rlimit as {};
  if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return wanted;
  std::size_t stack = 0;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    (void)pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }
  // A stack and its guard page; 8 MiB where the default cannot be read.
  stack = (stack == 0 ? std::size_t{8} << 20 : stack) + 4096;
  const auto room = static_cast<std::size_t>(as.rlim_cur / 4 / stack);
  return room < static_cast<std::size_t>(wanted) ? static_cast<int>(room) : wanted;
}

}  // namespace morvak
