#include "platform/workers.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
