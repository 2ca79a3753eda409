// A file system double for tests: the real one underneath, with a switch per
// call that makes the Nth call of that kind fail, so a test can reach every
// failure of the code it drives. Also counts the calls. Header-only.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/filesystem.h"
#include "platform/format.h"

namespace morvak::testsupport {

class FaultyFileSystem final : public FileSystemWrapper {
 public:
  enum class Call { kWorkingDirectory, kStat, kList, kOpen, kRead, kClose };
  static constexpr std::size_t kCalls = 6;

  explicit FaultyFileSystem(FileSystem& target) : FileSystemWrapper(target) {}

  // The nth call (1-based) of this kind from now fails with
  // "injected <call> failure: <path>"; 0 fails none.
  void FailNth(Call call, std::size_t n) {
    failAt_[index(call)] = n == 0 ? 0 : count_[index(call)] + n;
  }
  std::size_t Count(Call call) const { return count_[index(call)]; }

  Result<std::string> WorkingDirectory() override {
    if (auto e = trip(Call::kWorkingDirectory, "")) return Fail(*e);
    return target().WorkingDirectory();
  }
  Result<FileStatus> Stat(const std::string& path) override {
    if (auto e = trip(Call::kStat, path)) return Fail(*e);
    return target().Stat(path);
  }
  Result<std::vector<std::string>> List(const std::string& path) override {
    if (auto e = trip(Call::kList, path)) return Fail(*e);
    return target().List(path);
  }
  Result<std::unique_ptr<ReadableFile>> Open(const std::string& path) override {
    if (auto e = trip(Call::kOpen, path)) return Fail(*e);
    MORVAK_ASSIGN_OR_RETURN(auto file, target().Open(path));
    return std::unique_ptr<ReadableFile>(new File(*this, std::move(file), path));
  }

  static const char* name(Call call) {
    static constexpr const char* kNames[] = {"getcwd", "stat", "list", "open", "read", "close"};
    return kNames[index(call)];
  }

 private:
  class File final : public ReadableFile {
   public:
    File(FaultyFileSystem& fs, std::unique_ptr<ReadableFile> inner, std::string path)
        : fs_(fs), inner_(std::move(inner)), path_(std::move(path)) {}
    Result<std::string> Read(std::size_t limit) override {
      if (auto e = fs_.trip(Call::kRead, path_)) return Fail(*e);
      return inner_->Read(limit);
    }
    Status Close() override {
      Status closed = inner_->Close();
      if (auto e = fs_.trip(Call::kClose, path_)) return Fail(*e);
      return closed;
    }

   private:
    FaultyFileSystem& fs_;
    std::unique_ptr<ReadableFile> inner_;
    std::string path_;
  };

  static std::size_t index(Call call) { return static_cast<std::size_t>(call); }

  std::unique_ptr<Error> trip(Call call, const std::string& path) {
    const std::size_t i = index(call);
    ++count_[i];
    if (failAt_[i] == 0 || count_[i] != failAt_[i]) return nullptr;
    return std::make_unique<Error>(Sprintf("injected %s failure: %s", name(call), path));
  }

  std::array<std::size_t, kCalls> count_{};
  std::array<std::size_t, kCalls> failAt_{};
};

}  // namespace morvak::testsupport
