// A storage Backend over another whose reads of some keys are held until
// the reads of others have returned, so a test decides which of the reads
// that threads make at once finishes last. Appends and every other read
// pass straight through. Thread-safe; header-only, free of GoogleTest.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "delivery/backend/backend.h"

namespace morvak::testsupport {

class HeldBackend final : public delivery::backend::Backend {
 public:
  // A read of a key of held waits until every key of first has been read
  // at least once (whatever the answer). A first key that is never read holds the held reads for good: name only
  // keys the reader is sure to read while the held ones wait.
  HeldBackend(delivery::backend::Backend& target, std::set<std::string> held, std::set<std::string> first)
      : target_(target), held_(std::move(held)), pending_(std::move(first)) {}

  Result<delivery::backend::VersionID> Append(const Context& ctx, std::string_view key,
                                              std::string_view value) override {
    return target_.Append(ctx, key, value);
  }
  void Close() override { target_.Close(); }
  Result<delivery::backend::Listing> List(const Context& ctx, std::string_view prefix) override {
    return target_.List(ctx, prefix);
  }

  Status VisitVersions(const Context& ctx, std::string_view key, delivery::backend::VersionVisitor& visit) override {
    const std::string k(key);
    if (held_.contains(k)) {
      std::unique_lock lock(mu_);
      read_.wait(lock, [&] { return pending_.empty(); });
    }
    Status st = target_.VisitVersions(ctx, key, visit);
    {
      std::lock_guard lock(mu_);
      pending_.erase(k);
    }
    read_.notify_all();
    return st;
  }

 private:
  delivery::backend::Backend& target_;
  const std::set<std::string> held_;
  std::mutex mu_;
  std::condition_variable read_;
  std::set<std::string> pending_;
};

}  // namespace morvak::testsupport
