// A cancellation context: an optional deadline and a cancel switch that an
// operation consults before it starts work. Copies share one state, so a
// context cancelled through any copy reads as cancelled through all.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "platform/clock.h"
#include "platform/error.h"

namespace morvak {

// The failures a context reports carry this domain and one of these kinds,
// so a caller finds them anywhere in a chain of causes.
inline constexpr char kContextDomain[] = "context";
inline constexpr char kDeadlineExceeded[] = "deadline-exceeded";
inline constexpr char kCancelled[] = "cancelled";

class Context {
 public:
  // A context without deadline that nothing has cancelled.
  Context();
  // A context whose deadline passes when clock reaches deadline. The clock
  // must outlive every copy of the context.
  static Context WithDeadline(const Clock& clock, Clock::TimePoint deadline);
  // A context that ends when this one ends (through any copy) and also
  // when clock reaches deadline: the caller's context under a limit of the
  // callee's own. Cancelling it leaves this one as it is. The clock must
  // outlive every copy of it.
  Context Within(const Clock& clock, Clock::TimePoint deadline) const;
  // A context that ends when this one ends and can also be cancelled on its
  // own: one piece of work under the caller's, stopped without the rest.
  Context Child() const;

  // Marks every copy cancelled; harmless when repeated. Thread-safe.
  void Cancel() const;

  // None while the context allows work; "context canceled" (kind
  // kCancelled) once cancelled, else "context deadline exceeded" (kind
  // kDeadlineExceeded) once the deadline has passed. Cancellation wins,
  // also that of a context this one was made Within.
  Status Err() const;

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    const Clock* clock = nullptr;
    std::optional<Clock::TimePoint> deadline;
    // The context this one was made Within, if any.
    std::shared_ptr<const State> outer;
  };
  std::shared_ptr<State> state_;
};

}  // namespace morvak
