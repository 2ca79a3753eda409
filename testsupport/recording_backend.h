// A storage Backend that passes every call on to another one and notes the
// key of each append it passes on, so a test sees exactly which keys a
// writer touched whatever the backend underneath (a directory, the scripted
// backend, an S3 bucket). Thread-safe when the backend below is;
// header-only, free of GoogleTest.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/backend/backend.h"

namespace morvak::testsupport {

class RecordingBackend final : public delivery::backend::Backend {
 public:
  explicit RecordingBackend(delivery::backend::Backend& below) : below_(below) {}

  Result<delivery::backend::VersionID> Append(const Context& ctx, std::string_view key,
                                              std::string_view value) override {
    {
      std::lock_guard lock(mu_);
      appended_.emplace_back(key);
    }
    return below_.Append(ctx, key, value);
  }
  void Close() override { below_.Close(); }
  Result<delivery::backend::Listing> List(const Context& ctx, std::string_view prefix) override {
    return below_.List(ctx, prefix);
  }
  Status VisitVersions(const Context& ctx, std::string_view key, delivery::backend::VersionVisitor& visit) override {
    return below_.VisitVersions(ctx, key, visit);
  }

  // Every appended key, in call order, repeats included.
  std::vector<std::string> Appended() const {
    std::lock_guard lock(mu_);
    return appended_;
  }
  // The distinct appended keys, ascending.
  std::set<std::string> AppendedKeys() const {
    std::lock_guard lock(mu_);
    return {appended_.begin(), appended_.end()};
  }
  void Clear() {
    std::lock_guard lock(mu_);
    appended_.clear();
  }

 private:
  delivery::backend::Backend& below_;
  mutable std::mutex mu_;
  std::vector<std::string> appended_;
};

}  // namespace morvak::testsupport
