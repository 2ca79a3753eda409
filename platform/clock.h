// The clock behind an interface, so deadlines can be tested without waiting.
#pragma once

#include <chrono>

namespace morvak {

// A monotonic clock: Now never goes back. Implementations are safe to call
// from any thread.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The operating system's monotonic clock.
class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

// The one process-wide steady clock, for contexts made without a clock.
inline const Clock& SystemClock() {
  static const SteadyClock clock;
  return clock;
}

// The time of day, for what a record states as the moment it was made; it
// may go back when the system's time is set, so it never measures a delay.
class WallClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~WallClock() = default;
  virtual TimePoint Now() const = 0;
};

// The operating system's time of day.
class SystemWallClock final : public WallClock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

// The one process-wide time of day.
inline const WallClock& UtcClock() {
  static const SystemWallClock clock;
  return clock;
}

}  // namespace morvak
