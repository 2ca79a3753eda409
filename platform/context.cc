/*
 * Contexts form a chain through State::outer: Within and Child make a new state that points to the
 * caller's, and Err walks from the innermost state outwards. Cancel marks only its own state, and
 * contexts derived from it find the mark at their next Err.
 */
#include "platform/context.h"

#include "platform/format.h"

namespace morvak {

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithDeadline(const Clock& clock, Clock::TimePoint deadline) {
  Context ctx;
  ctx.state_->clock = &clock;
  ctx.state_->deadline = deadline;
  return ctx;
}

Context Context::Within(const Clock& clock, Clock::TimePoint deadline) const {
  Context ctx = WithDeadline(clock, deadline);
  ctx.state_->outer = state_;
  return ctx;
}

Context Context::Child() const {
  Context ctx;
  ctx.state_->outer = state_;
  return ctx;
}

void Context::Cancel() const { state_->cancelled.store(true, std::memory_order_release); }

Status Context::Err() const {
  for (const State* s = state_.get(); s != nullptr; s = s->outer.get()) {
    if (s->cancelled.load(std::memory_order_acquire)) {
      return Fail(Errorf("context canceled").WithKind(kContextDomain, kCancelled));
    }
  }
  // A separate pass, so that a cancelled outer context wins over an inner deadline already passed.
  for (const State* s = state_.get(); s != nullptr; s = s->outer.get()) {
    if (s->deadline && s->clock->Now() >= *s->deadline) {
      return Fail(Errorf("context deadline exceeded").WithKind(kContextDomain, kDeadlineExceeded));
    }
  }
  return {};
}

}  // namespace morvak
