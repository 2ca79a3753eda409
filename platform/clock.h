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

}  // namespace morvak
