// A storage Backend in memory whose calls answer as a test tells them, for
// the record store's tests. Unscripted it is a plain backend that keeps the
// contract (so it joins the contract table): identities "v" followed by a
// 12-digit serial, ascending in append order. Scripted answers are queued
// per operation and used one per call, after the shared checks (the version
// set's check runs in Backend's reads, over what this hands them).
// Thread-safe; header-only, free of GoogleTest.
#pragma once

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "delivery/backend/backend.h"
#include "platform/format.h"

namespace morvak::testsupport {

class ScriptedBackend final : public delivery::backend::Backend {
 public:
  using Kind = delivery::backend::Kind;
  using Version = delivery::backend::Version;
  using VersionID = delivery::backend::VersionID;
  using VersionSet = delivery::backend::VersionSet;

  struct AppendAnswer {
    enum class Mode {
      kStore,         // stores the value and returns its identity
      kFail,          // stores nothing and fails with kind and message
      kLandThenFail,  // stores the value, then fails (a timeout that landed)
      kDrop,          // returns an identity but stores nothing
    };
    Mode mode = Mode::kStore;
    Kind kind = Kind::kUnavailable;
    std::string message = "scripted failure";
  };
  struct ReadAnswer {
    enum class Mode {
      kStored,    // what the key holds, through the shared version-set check
      kFail,      // fails with kind and message
      kVersions,  // exactly these versions, through the shared check
    };
    Mode mode = Mode::kStored;
    Kind kind = Kind::kUnavailable;
    std::string message = "scripted failure";
    std::vector<Version> versions;
  };

  void ScriptAppend(AppendAnswer a) {
    std::lock_guard lock(mu_);
    appends_.push_back(std::move(a));
  }
  void ScriptRead(ReadAnswer a) {
    std::lock_guard lock(mu_);
    reads_.push_back(std::move(a));
  }
  // Adds a version as another writer would (divergent bytes, a delete
  // marker), kept in identity order.
  void Put(const std::string& key, Version v) {
    std::lock_guard lock(mu_);
    insert(key, std::move(v));
  }
  // Keys and operations of every call, as "append key" or "read-versions key".
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<VersionID> Append(const Context& ctx, std::string_view key, std::string_view value) override {
    constexpr std::string_view op = "append";
    MORVAK_TRY(delivery::backend::checkContext(ctx, op, key));
    MORVAK_TRY(delivery::backend::checkKey(op, key));
    std::lock_guard lock(mu_);
    calls_.push_back(Sprintf("append %s", key));
    if (closed_) return Fail(delivery::backend::Errorf(op, key, Kind::kUnavailable, "backend is closed"));
    MORVAK_TRY(delivery::backend::checkValue(op, key, value));
    AppendAnswer a;
    if (!appends_.empty()) {
      a = std::move(appends_.front());
      appends_.pop_front();
    }
    std::string serial = std::to_string(++serial_);
    const VersionID id = "v" + std::string(12 - std::min<std::size_t>(12, serial.size()), '0') + serial;
    switch (a.mode) {
      case AppendAnswer::Mode::kStore: insert(std::string(key), Version{id, std::string(value), false}); return id;
      case AppendAnswer::Mode::kDrop: return id;
      case AppendAnswer::Mode::kLandThenFail: insert(std::string(key), Version{id, std::string(value), false}); break;
      case AppendAnswer::Mode::kFail: break;
    }
    return Fail(delivery::backend::Errorf(op, key, a.kind, "%s", a.message));
  }

  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  Result<delivery::backend::Listing> List(const Context&, std::string_view prefix) override {
    return Fail(delivery::backend::Errorf("list", prefix, Kind::kInvalid, "listing keys is not supported"));
  }

  Status VisitVersions(const Context& ctx, std::string_view key, delivery::backend::VersionVisitor& visit) override {
    constexpr std::string_view op = "read-versions";
    MORVAK_TRY(delivery::backend::checkContext(ctx, op, key));
    MORVAK_TRY(delivery::backend::checkKey(op, key));
    std::lock_guard lock(mu_);
    calls_.push_back(Sprintf("read-versions %s", key));
    if (closed_) return Fail(delivery::backend::Errorf(op, key, Kind::kUnavailable, "backend is closed"));
    ReadAnswer a;
    if (!reads_.empty()) {
      a = std::move(reads_.front());
      reads_.pop_front();
    }
    std::vector<Version> versions;
    switch (a.mode) {
      case ReadAnswer::Mode::kFail: return Fail(delivery::backend::Errorf(op, key, a.kind, "%s", a.message));
      case ReadAnswer::Mode::kVersions: versions = std::move(a.versions); break;
      case ReadAnswer::Mode::kStored:
        if (auto it = store_.find(std::string(key)); it != store_.end()) versions = it->second;
        break;
    }
    // Handed over as listed; Backend's reads run the shared check on them.
    for (Version& v : versions) visit.Visit(std::move(v));
    return {};
  }

 private:
  void insert(const std::string& key, Version v) {
    auto& list = store_[key];
    auto at = list.begin();
    while (at != list.end() && at->ID < v.ID) ++at;
    list.insert(at, std::move(v));
  }

  mutable std::mutex mu_;
  std::map<std::string, std::vector<Version>> store_;
  std::deque<AppendAnswer> appends_;
  std::deque<ReadAnswer> reads_;
  std::vector<std::string> calls_;
  long long serial_ = 0;
  bool closed_ = false;
};

}  // namespace morvak::testsupport
