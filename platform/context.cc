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

void Context::Cancel() const { state_->cancelled.store(true, std::memory_order_release); }

Status Context::Err() const {
  if (state_->cancelled.load(std::memory_order_acquire)) {
    return Fail(Errorf("context canceled").WithKind(kContextDomain, kCancelled));
  }
  if (state_->deadline && state_->clock->Now() >= *state_->deadline) {
    return Fail(Errorf("context deadline exceeded").WithKind(kContextDomain, kDeadlineExceeded));
  }
  return {};
}

}  // namespace morvak
