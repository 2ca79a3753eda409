// Preloaded (LD_PRELOAD) into a program under test: each thread the
// program starts adds one line to the file that MORVAK_TEST_THREAD_LOG
// names, so a test can count the threads a run started from outside it.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                     void* (*start)(void*), void* arg) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  const int started = next(thread, attr, start, arg);
  const char* log = std::getenv("MORVAK_TEST_THREAD_LOG");
  if (started == 0 && log != nullptr) {
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // One write of one line with O_APPEND: lines of threads started at
      // once never interleave.
      (void)!::write(fd, "thread\n", 7);
      ::close(fd);
    }
  }
  return started;
}
