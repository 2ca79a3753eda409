// Work spread over the cores this process may run on: items of a sequence
// computed on a few threads ahead of one consumer, which takes them in
// order, so what it concludes never depends on which item finished first.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <system_error>
#include <utility>
#include <vector>

namespace morvak {

// The CPUs of this process's affinity mask (sched_getaffinity): the cores
// it may run on, which taskset, cpusets or a container can hold below the
// machine's count. At least 1.
int AvailableCores();

// How many of `wanted` threads may start: all of them, unless the address
// space is limited (RLIMIT_AS), where their stacks take no more than a
// quarter of the limit, so the thread that starts them keeps what it needs.
// At least 0, at most wanted.
int ThreadsWithinAddressSpace(int wanted);

// A thread running body(stop) on a stack mapped for it alone, which its
// destructor asks to stop, joins and unmaps. glibc keeps the stacks of
// joined threads mapped for later ones (up to 40 MiB of them): under an
// address-space limit the thread that goes on alone once its workers have
// ended would have that much less than a process that never started them.
class StackedThread {
 public:
  // Throws std::system_error when the stack cannot be mapped or the thread
  // cannot be started.
  explicit StackedThread(std::function<void(std::stop_token)> body);
  ~StackedThread();
  StackedThread(const StackedThread&) = delete;
  StackedThread& operator=(const StackedThread&) = delete;

  void RequestStop() { stop_.request_stop(); }

 private:
  static void* run(void* self);

  std::function<void(std::stop_token)> body_;
  std::stop_source stop_;
  void* map_ = nullptr;
  std::size_t mapped_ = 0;
  pthread_t thread_{};
};

// Items 0 .. count-1, each made by produce(i, stop) on one of `threads`
// threads and handed to the one consumer by Take(i), in index order. An item
// starts only while it lies fewer than `window` items past the first item not
// yet taken, so at most window items are held at once, made or being made,
// however long the sequence. The consumer that has what it needs simply
// destroys the OrderedWork: no item starts after that, the stop token of
// every produce still running is stopped (a produce that looks at it may
// return early; its item is dropped), and the destructor waits for them and
// unmaps their threads' stacks.
//
// produce runs on the workers' threads, and must be safe to call from
// several at once; Take and the destructor belong to the consumer's thread.
// An exception escaping produce is thrown again by the Take of its item, on
// the consumer's thread, where it would have escaped had the item been made
// there. A thread that cannot be started, or that a limited address space
// leaves no room for, is done without; with none at all (threads < 1, or
// none could start), Take makes each item itself.
//
// The window may be given per thread (PerThread): so many items for each
// thread that started, however many were asked for. And worker w (0 for
// the first started, 1 for the next, ...) starts an item only once
// mayStart(w, running, next) allows it: running is the items being made at
// that moment, next whether the item is the one the consumer takes next.
// A worker it refuses waits until an item is taken or Wake is called; the
// worker woken then is the first one mayStart allows, so work goes to as
// few of the threads as it lets.
template <class T>
class OrderedWork {
 public:
  using Produce = std::function<T(std::int64_t, std::stop_token)>;
  using MayStart = std::function<bool(int, int, bool)>;
  struct PerThread {
    std::size_t items;
  };

  OrderedWork(int threads, std::int64_t count, std::size_t window, Produce produce)
      : OrderedWork(threads, count, window, 0, std::move(produce), {}) {}
  OrderedWork(int threads, std::int64_t count, PerThread window, Produce produce, MayStart mayStart = {})
      : OrderedWork(threads, count, 0, window.items, std::move(produce), std::move(mayStart)) {}

  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  // The threads that started.
  int Threads() const { return static_cast<int>(threads_.size()); }

  // The most items held at once: per thread that started, when so given.
  std::size_t Window() const { return slots_.size(); }

  // The worker the calling thread is, or -1 on a thread that is none.
  static int Worker() { return worker_; }

  // What mayStart allows may have changed: a waiting worker looks again.
  void Wake() {
    std::unique_lock lock(mu_);
    Idle* woken = chooseWoken();
    lock.unlock();
    if (woken != nullptr) woken->wake.notify_one();
  }

  ~OrderedWork() {
    {
      const std::lock_guard lock(mu_);
      stopping_ = true;
      for (Idle& w : idle_) w.wake.notify_one();
    }
    for (const std::unique_ptr<StackedThread>& t : threads_) t->RequestStop();
    threads_.clear();  // joins, and gives the stacks back
  }

  // Item i, once made; i is the first item not yet taken.
  T Take(std::int64_t i) {
    Slot& slot = slots_[index(i)];
    if (threads_.empty()) {
      next_ = i + 1;
      return produce_(i, std::stop_token());
    }
    std::unique_lock lock(mu_);
    awaited_ = i;
    made_.wait(lock, [&] { return slot.value.has_value() || slot.failure; });
    std::optional<T> value = std::exchange(slot.value, std::nullopt);
    const std::exception_ptr failure = std::exchange(slot.failure, nullptr);
    taken_ = i + 1;
    // One more item may start now.
    Idle* woken = chooseWoken();
    lock.unlock();
    if (woken != nullptr) woken->wake.notify_one();
    if (failure) std::rethrow_exception(failure);
    return *std::move(value);
  }

 private:
  struct Slot {
    std::optional<T> value;
    std::exception_ptr failure;
  };
  // A worker's own wake-up, so the one woken is the one chosen.
  struct Idle {
    std::condition_variable wake;
    bool waiting = false;
  };

  OrderedWork(int threads, std::int64_t count, std::size_t window, std::size_t perThread, Produce produce,
              MayStart mayStart)
      : produce_(std::move(produce)), mayStart_(std::move(mayStart)), count_(count) {
    threads = ThreadsWithinAddressSpace(threads);
    const std::size_t n = threads > 0 ? static_cast<std::size_t>(threads) : 0;
    idle_ = std::vector<Idle>(n);  // never resized: read by the workers
    // The workers wait for the window, sized once they have started.
    const std::lock_guard lock(mu_);
    threads_.reserve(n);
    for (int t = 0; t < threads; ++t) {
      try {
        threads_.push_back(std::make_unique<StackedThread>([this, t](std::stop_token stop) { work(t, stop); }));
      } catch (const std::system_error&) {
        break;  // out of threads or memory for a stack: fewer workers
      } catch (const std::bad_alloc&) {
        break;
      }
    }
    if (perThread > 0) window = perThread * threads_.size();
    slots_.resize(window < 1 ? 1 : window);
  }

  std::size_t index(std::int64_t i) const { return static_cast<std::size_t>(i) % slots_.size(); }

  // Whether worker w may start the next item; under mu_.
  bool startable(int w) const {
    if (next_ >= count_ || next_ >= taken_ + static_cast<std::int64_t>(slots_.size())) return false;
    return !mayStart_ || mayStart_(w, running_, next_ == taken_);
  }

  // The first waiting worker that may start the next item, no longer
  // waiting, or null; under mu_. Notified after the lock is let go, so it
  // does not wake only to wait for the lock.
  Idle* chooseWoken() {
    for (std::size_t w = 0; w < idle_.size(); ++w) {
      if (idle_[w].waiting && startable(static_cast<int>(w))) {
        idle_[w].waiting = false;
        return &idle_[w];
      }
    }
    return nullptr;
  }
  void wakeOne() {
    if (Idle* woken = chooseWoken()) woken->wake.notify_one();
  }

  void work(int w, std::stop_token stop) {
    worker_ = w;
    std::unique_lock lock(mu_);
    for (;;) {
      while (!stopping_ && next_ < count_ && !startable(w)) {
        // What this worker may not start another may.
        wakeOne();
        idle_[w].waiting = true;
        idle_[w].wake.wait(lock);
        idle_[w].waiting = false;
      }
      if (stopping_ || next_ >= count_) return;
      const std::int64_t i = next_++;
      ++running_;
      // Room for one more: another waiting worker takes it.
      wakeOne();
      lock.unlock();
      std::optional<T> value;
      std::exception_ptr failure;
      try {
        value.emplace(produce_(i, stop));
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      --running_;
      // The slot of i is free: the item window places before it was taken
      // before i could start.
      Slot& slot = slots_[index(i)];
      slot.value = std::move(value);
      slot.failure = failure;
      // Only the item the consumer waits for is worth waking it.
      if (i == awaited_) made_.notify_one();
    }
  }

  const Produce produce_;
  const MayStart mayStart_;
  const std::int64_t count_;
  std::mutex mu_;
  std::condition_variable made_;  // an item was made
  std::vector<Idle> idle_;        // one a worker
  std::vector<Slot> slots_;       // item i in slot i % window
  std::int64_t next_ = 0;         // the first item not started
  std::int64_t taken_ = 0;        // the first item not taken
  std::int64_t awaited_ = -1;     // the item the consumer waits for, or last waited for
  int running_ = 0;               // items being made
  bool stopping_ = false;
  static inline thread_local int worker_ = -1;
  std::vector<std::unique_ptr<StackedThread>> threads_;  // last: joined before the rest goes
};

}  // namespace morvak
