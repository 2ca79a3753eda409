#include "platform/workers.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>
#include <system_error>
#include <utility>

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

namespace {

// A thread's stack, the default size (8 MiB where it cannot be read), and
// the guard page below it.
std::size_t workerStackBytes() {
  std::size_t stack = 0;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    (void)pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }
  return stack == 0 ? std::size_t{8} << 20 : stack;
}

std::size_t guardBytes() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

}  // namespace

int ThreadsWithinAddressSpace(int wanted) {
  if (wanted < 1) return 0;
  struct rlimit as {};
  if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return wanted;
  const std::size_t stack = workerStackBytes() + guardBytes();
  const auto room = static_cast<std::size_t>(as.rlim_cur / 4 / stack);
  return room < static_cast<std::size_t>(wanted) ? static_cast<int>(room) : wanted;
}

StackedThread::StackedThread(std::function<void(std::stop_token)> body) : body_(std::move(body)) {
  const std::size_t stack = workerStackBytes();
  const std::size_t guard = guardBytes();
  void* map = mmap(nullptr, stack + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (map == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mapping a thread's stack");
  // The stack grows down onto its guard.
  if (mprotect(map, guard, PROT_NONE) != 0) {
    const int e = errno;
    munmap(map, stack + guard);
    throw std::system_error(e, std::generic_category(), "guarding a thread's stack");
  }
  pthread_attr_t attr;
  int e = pthread_attr_init(&attr);
  if (e == 0) {
    e = pthread_attr_setstack(&attr, static_cast<char*>(map) + guard, stack);
    if (e == 0) e = pthread_create(&thread_, &attr, &StackedThread::run, this);
    pthread_attr_destroy(&attr);
  }
  if (e != 0) {
    munmap(map, stack + guard);
    throw std::system_error(e, std::generic_category(), "starting a thread");
  }
  map_ = map;
  mapped_ = stack + guard;
}

StackedThread::~StackedThread() {
  stop_.request_stop();
  (void)pthread_join(thread_, nullptr);
  // Ended and joined: nothing runs on the stack any more.
  munmap(map_, mapped_);
}

void* StackedThread::run(void* self) {
  auto* t = static_cast<StackedThread*>(self);
  t->body_(t->stop_.get_token());
  return nullptr;
}

}  // namespace morvak
