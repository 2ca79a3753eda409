// A forwarding StoreFileSystem that sends SIGKILL to its own process at the
// Nth call (every call counts, those on open files too), so a child process
// can be killed at an exact step of what it does. Header-only.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/store_filesystem.h"

namespace morvak::testsupport {

// Passes calls on to another store file system, counting each one first and killing the process
// when the count reaches a chosen number. The files it hands out are wrapped so that their calls
// advance the same counter, which numbers file and directory steps in one sequence. Because the
// count comes before the forwarding, the chosen call never reaches the target while those before
// it have. The file system must outlive the files it opened, as they refer back to it.
class KillingStoreFileSystem final : public StoreFileSystemWrapper {
 public:
  // killAt 0 never kills; the file system then only counts.
  KillingStoreFileSystem(StoreFileSystem& target, std::size_t killAt)
      : StoreFileSystemWrapper(target), killAt_(killAt) {}

  // Includes calls that the target failed. After a run with killAt 0, this is the highest number
  // at which the same sequence of calls can be killed.
  std::size_t Count() const { return count_; }

  Result<std::string> WorkingDirectory() override {
    tick();
    return target().WorkingDirectory();
  }
  Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix) override {
    tick();
    MORVAK_ASSIGN_OR_RETURN(TempFile t, target().CreateTemp(dir, prefix));
    // Without this wrapping, writes and syncs on the temporary file would go uncounted. The path
    // stays as the target gave it.
    t.file = std::make_unique<File>(*this, std::move(t.file));
    return t;
  }
  // One call is one step however many directories it makes, so no kill can land between a parent
  // and its child.
  Status MakeDirs(const std::string& path, unsigned mode) override {
    tick();
    return target().MakeDirs(path, mode);
  }
  Status MakeDirectory(const std::string& path, unsigned mode) override {
    tick();
    return target().MakeDirectory(path, mode);
  }
  Status LinkOnce(const std::string& from, const std::string& to) override {
    tick();
    return target().LinkOnce(from, to);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    tick();
    return target().Rename(from, to);
  }
  Result<std::unique_ptr<StoreFile>> OpenDirectory(const std::string& path) override {
    tick();
    MORVAK_ASSIGN_OR_RETURN(auto dir, target().OpenDirectory(path));
    return std::unique_ptr<StoreFile>(new File(*this, std::move(dir)));
  }
  Result<std::vector<DirEntry>> ListDirectory(const std::string& path) override {
    tick();
    return target().ListDirectory(path);
  }
  Result<std::vector<DirEntry>> ListDirectoryBelow(const std::string& base, std::string_view rel) override {
    tick();
    return target().ListDirectoryBelow(base, rel);
  }
  Result<std::string> ReadFile(const std::string& path, std::size_t max) override {
    tick();
    return target().ReadFile(path, max);
  }
  Status Remove(const std::string& path) override {
    tick();
    return target().Remove(path);
  }

 private:
  class File final : public StoreFile {
   public:
    File(KillingStoreFileSystem& fs, std::unique_ptr<StoreFile> inner) : fs_(fs), inner_(std::move(inner)) {}
    Status SetMode(unsigned mode) override {
      fs_.tick();
      return inner_->SetMode(mode);
    }
    Status Write(std::string_view bytes) override {
      fs_.tick();
      return inner_->Write(bytes);
    }
    Status Sync() override {
      fs_.tick();
      return inner_->Sync();
    }
    // Only an explicit Close is counted; destroying the wrapper adds no step.
    Status Close() override {
      fs_.tick();
      return inner_->Close();
    }

   private:
    KillingStoreFileSystem& fs_;
    std::unique_ptr<StoreFile> inner_;
  };

  void tick() {
    // Counting from 1 means a killAt_ of 0 never matches. With killAt_ 2, CreateTemp followed by
    // Write dies with the file created and nothing written. SIGKILL cannot be caught, so no
    // destructor or exit handler tidies up.
    if (++count_ == killAt_) ::kill(::getpid(), SIGKILL);
  }

  std::size_t killAt_;
  std::size_t count_ = 0;
};

}  // namespace morvak::testsupport
