// A file system double for tests: the real one underneath, with a switch per
// call that makes the Nth call of that kind fail, so a test can reach every
// failure of the code it drives. Directories and files it opens are doubles
// too, counted and failed by the same switches. Header-only.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/filesystem.h"
#include "platform/format.h"

namespace morvak::testsupport {

class FaultyFileSystem final : public FileSystemWrapper {
 public:
  // kOpenDirectory counts the file system's own and every directory's.
  enum class Call { kWorkingDirectory, kOpenDirectory, kStat, kList, kOpen, kRead, kClose };
  static constexpr std::size_t kCalls = 7;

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
  Result<std::unique_ptr<Directory>> OpenDirectory(const std::string& path) override {
    if (auto e = trip(Call::kOpenDirectory, path)) return Fail(*e);
    MORVAK_ASSIGN_OR_RETURN(auto dir, target().OpenDirectory(path));
    return std::unique_ptr<Directory>(new Dir(*this, std::move(dir)));
  }

  static const char* name(Call call) {
    static constexpr const char* kNames[] = {"getcwd", "opendir", "stat", "list", "open", "read", "close"};
    return kNames[index(call)];
  }

 private:
  class Dir final : public Directory {
   public:
    Dir(FaultyFileSystem& fs, std::unique_ptr<Directory> inner) : fs_(fs), inner_(std::move(inner)) {}
    const std::string& Path() const override { return inner_->Path(); }
    Result<std::vector<std::string>> List() override {
      if (auto e = fs_.trip(Call::kList, Path())) return Fail(*e);
      return inner_->List();
    }
    Result<FileStatus> Stat(std::string_view name) override {
      if (auto e = fs_.trip(Call::kStat, JoinPath(Path(), name))) return Fail(*e);
      return inner_->Stat(name);
    }
    Result<std::unique_ptr<Directory>> OpenDirectory(std::string_view name) override {
      if (auto e = fs_.trip(Call::kOpenDirectory, JoinPath(Path(), name))) return Fail(*e);
      MORVAK_ASSIGN_OR_RETURN(auto dir, inner_->OpenDirectory(name));
      return std::unique_ptr<Directory>(new Dir(fs_, std::move(dir)));
    }
    Result<std::unique_ptr<ReadableFile>> Open(std::string_view name) override {
      std::string path = JoinPath(Path(), name);
      if (auto e = fs_.trip(Call::kOpen, path)) return Fail(*e);
      MORVAK_ASSIGN_OR_RETURN(auto file, inner_->Open(name));
      return std::unique_ptr<ReadableFile>(new File(fs_, std::move(file), std::move(path)));
    }

   private:
    FaultyFileSystem& fs_;
    std::unique_ptr<Directory> inner_;
  };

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
