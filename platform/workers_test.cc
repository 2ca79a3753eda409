#include "platform/workers.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/forked.h"

namespace morvak {
namespace {
namespace MORVAK_TEST_UNIT {

// A latch the test opens, and the count of items started, that a produce
// and the test wait on together.
struct Gate {
  std::mutex mu;
  std::condition_variable_any changed;
  bool open = false;
  int started = 0;
  std::int64_t highest = -1;

  void start(std::int64_t i) {
    std::lock_guard lock(mu);
    ++started;
    if (i > highest) highest = i;
    changed.notify_all();
  }
  void awaitStarted(int n) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    changed.notify_all();
  }
  void awaitOpen() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return open; });
  }
};

TEST(OrderedWork, TakesEveryItemInOrder) {
  for (int threads : {0, 1, 2, 8}) {
    OrderedWork<std::string> work(threads, 200, 3, [](std::int64_t i, std::stop_token) {
      return std::to_string(i * i);
    });
    for (std::int64_t i = 0; i < 200; ++i) ASSERT_EQ(work.Take(i), std::to_string(i * i)) << threads << " threads";
  }
}

// With every worker held on an item of the window, handing one item over
// frees its worker while nothing has been taken: the window is full, so the
// work destroyed right then has started no item past it. The hand-over is
// seen as the item's move off its worker's stack into the storage the
// consumer takes it from; the worker chooses its next item under the same
// hold of the lock, so the destruction, which needs that lock, comes after
// the choice, and a window one too wide has always started one more item.
// Then, with the first item held back, the others are made only up to the
// window, and the first item is still the first taken.
TEST(OrderedWork, WorksNoFurtherAheadThanTheWindow) {
  constexpr std::size_t kWindow = 5;
  {
    Gate gate;
    std::mutex handedMu;
    std::condition_variable handedChanged;
    std::int64_t handed = -1;
    const auto onThisStack = [](const void* p) {
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) != 0) return true;
      void* base = nullptr;
      std::size_t size = 0;
      const bool known = pthread_attr_getstack(&attr, &base, &size) == 0;
      pthread_attr_destroy(&attr);
      const auto at = reinterpret_cast<std::uintptr_t>(p);
      const auto low = reinterpret_cast<std::uintptr_t>(base);
      return !known || (at >= low && at < low + size);
    };
    // An item that reports its first move off the stack of a worker thread.
    struct Item {
      std::int64_t index = -1;
      std::function<void(const Item*)> moved;
      Item(std::int64_t i, std::function<void(const Item*)> m) : index(i), moved(std::move(m)) {}
      Item(Item&& o) noexcept : index(o.index), moved(std::move(o.moved)) {
        if (moved) moved(this);
      }
      Item& operator=(Item&& o) noexcept {
        index = o.index;
        moved = std::move(o.moved);
        if (moved) moved(this);
        return *this;
      }
    };
    const std::thread::id consumer = std::this_thread::get_id();
    const auto report = [&](const Item* item) {
      if (std::this_thread::get_id() == consumer || onThisStack(item)) return;
      std::lock_guard lock(handedMu);
      if (handed < 0) handed = item->index;
      handedChanged.notify_all();
    };
    {
      OrderedWork<Item> work(static_cast<int>(kWindow), 40, kWindow, [&](std::int64_t i, std::stop_token stop) {
        gate.start(i);
        std::unique_lock lock(gate.mu);
        gate.changed.wait(lock, stop, [&] { return i == 0 && gate.open; });
        return Item(i, report);
      });
      gate.awaitStarted(kWindow);
      gate.release();
      std::unique_lock lock(handedMu);
      handedChanged.wait(lock, [&] { return handed >= 0; });
      EXPECT_EQ(handed, 0);
    }
    EXPECT_EQ(gate.started, static_cast<int>(kWindow));
    EXPECT_EQ(gate.highest, static_cast<std::int64_t>(kWindow) - 1);
  }

  Gate gate;
  std::atomic<bool> firstTaken{false};
  std::atomic<bool> startedTooEarly{false};
  OrderedWork<std::int64_t> work(4, 40, kWindow, [&](std::int64_t i, std::stop_token) {
    if (i >= static_cast<std::int64_t>(kWindow) && !firstTaken) startedTooEarly = true;
    gate.start(i);
    if (i == 0) gate.awaitOpen();
    return i;
  });
  gate.awaitStarted(kWindow);
  gate.release();
  firstTaken = true;
  for (std::int64_t i = 0; i < 40; ++i) ASSERT_EQ(work.Take(i), i);
  EXPECT_FALSE(startedTooEarly);
}

// A consumer that stops early stops the items still being made, and none
// starts after it.
TEST(OrderedWork, EndingStopsTheRunningItems) {
  Gate gate;
  {
    OrderedWork<std::int64_t> work(3, 1000000, 6, [&](std::int64_t i, std::stop_token stop) {
      gate.start(i);
      if (i >= 2) {
        std::unique_lock lock(gate.mu);
        gate.changed.wait(lock, stop, [] { return false; });
      }
      return i;
    });
    EXPECT_EQ(work.Take(0), 0);
    EXPECT_EQ(work.Take(1), 1);
    gate.awaitStarted(5);
  }
  EXPECT_LE(gate.highest, 1 + 6);
}

TEST(OrderedWork, AnEscapingExceptionReachesTheConsumer) {
  for (int threads : {0, 3}) {
    OrderedWork<int> work(threads, 4, 2, [](std::int64_t i, std::stop_token) {
      if (i == 2) throw std::runtime_error("item 2");
      return static_cast<int>(i);
    });
    EXPECT_EQ(work.Take(0), 0) << threads;
    EXPECT_EQ(work.Take(1), 1) << threads;
    try {
      (void)work.Take(2);
      ADD_FAILURE() << threads << " threads: nothing thrown";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "item 2") << threads;
    }
  }
}

// The address space this process has mapped, from the kernel's account.
std::size_t mappedBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string word; status >> word;) {
    if (word == "VmSize:") {
      std::size_t kib = 0;
      status >> kib;
      return kib << 10;
    }
  }
  return 0;
}

// Under an address-space limit that lets 8 threads start by its own rule
// but has room for the stacks of only two or so, fewer start than were
// allowed: the window is four items for each thread that started, every
// item is still taken in order, and once the work is gone its threads'
// stacks are no longer mapped. In a child, which the limit binds alone.
TEST(OrderedWork, FewerThreadsStartThanWereAllowed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve terabytes of address space at start";
#endif
  const testsupport::ChildEnd child = testsupport::RunForked([]() -> std::string {
    pthread_attr_t attr;
    std::size_t stack = 0;
    if (pthread_getattr_default_np(&attr) != 0) return "no default stack size";
    (void)pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    // Mapped but never used: what a quarter of the limit counts from.
    if (mmap(nullptr, std::size_t{256} << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) ==
        MAP_FAILED) {
      return "reserving failed";
    }
    const std::size_t before = mappedBytes();
    const rlim_t limit = before + stack * 5 / 2;
    const rlimit as{limit, limit};
    if (setrlimit(RLIMIT_AS, &as) != 0) return "setrlimit failed";
    const int allowed = ThreadsWithinAddressSpace(8);
    std::string out;
    {
      OrderedWork<std::int64_t> work(8, 100, OrderedWork<std::int64_t>::PerThread{4},
                                     [](std::int64_t i, std::stop_token) { return i * 3; });
      out = "allowed " + std::to_string(allowed) + ", started " + std::to_string(work.Threads()) + ", window " +
            std::to_string(work.Window());
      for (std::int64_t i = 0; i < 100; ++i) {
        if (work.Take(i) != i * 3) return out + ": item " + std::to_string(i) + " wrong";
      }
    }
    const std::size_t after = mappedBytes();
    if (after >= before + stack) out += ", " + std::to_string((after - before) >> 20) + " MiB still mapped";
    return out;
  });
  ASSERT_EQ(child.exitCode, 0) << child.out;
  int allowed = 0, started = 0, window = 0;
  ASSERT_EQ(std::sscanf(child.out.c_str(), "allowed %d, started %d, window %d", &allowed, &started, &window), 3)
      << child.out;
  EXPECT_EQ(allowed, 8) << child.out;
  EXPECT_GE(started, 1) << child.out;
  EXPECT_LT(started, allowed) << child.out;
  EXPECT_EQ(window, 4 * started) << child.out;
  EXPECT_EQ(child.out.find("mapped"), std::string::npos) << child.out;
}

// The count follows the calling thread's affinity, not the machine.
TEST(AvailableCores, CountsTheAffinityMask) {
  EXPECT_GE(AvailableCores(), 1);
  std::optional<int> pinned;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = AvailableCores();
  }).join();
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(*pinned, 1);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak
