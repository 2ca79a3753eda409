// A clock that stands still until a test moves it. Header-only.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/clock.h"

namespace morvak::testsupport {

class SettableClock final : public Clock {
 public:
  TimePoint Now() const override { return TimePoint(std::chrono::nanoseconds(now_.load())); }
  void Set(TimePoint t) { now_.store(t.time_since_epoch().count()); }
  void Advance(std::chrono::nanoseconds d) { now_.fetch_add(d.count()); }

 private:
  std::atomic<std::chrono::nanoseconds::rep> now_{1'000'000'000};
};

// A time of day that stands still where a test puts it.
class SettableWallClock final : public WallClock {
 public:
  explicit SettableWallClock(TimePoint t = {}) : now_(t.time_since_epoch().count()) {}
  TimePoint Now() const override { return TimePoint(TimePoint::duration(now_.load())); }
  void Set(TimePoint t) { now_.store(t.time_since_epoch().count()); }

 private:
  std::atomic<TimePoint::duration::rep> now_;
};

}  // namespace morvak::testsupport
