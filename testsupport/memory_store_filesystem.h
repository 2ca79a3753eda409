// An in-memory StoreFileSystem for tests. It models inodes apart from the
// directory entries that name them (a hard link is a second entry to one
// inode), records every call, fails the Nth call or every call of one kind
// with a chosen errno, and tracks what has reached stable storage so a test
// can "crash" it as a power loss would:
//   - a file's bytes are durable once the file was flushed;
//   - a directory entry (a new name, a removal) once its directory was
//     flushed, and so a new directory's own entry once its parent was;
//   - a rename once either directory it touches was flushed (as one step).
// Crash drops everything else. Thread-safe (reads side by side); header-only,
// free of GoogleTest.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/format.h"
#include "platform/read_budget.h"
#include "platform/store_filesystem.h"

namespace morvak::testsupport {

class MemoryStoreFileSystem final : public StoreFileSystem {
 public:
  enum class Op {
    kWorkingDirectory, kCreateTemp, kSetMode, kWrite, kSync, kClose, kMakeDirs, kLink, kRename,
    kOpenDirectory, kList, kRead, kRemove, kMakeDirectory
  };

  struct Call {
    Op op;
    std::string path;
  };

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using Entries = std::unordered_map<std::string, int, NameHash, std::equal_to<>>;

  struct Node {
    EntryType type = EntryType::kRegular;
    unsigned mode = 0;
    std::string bytes;
    std::string durableBytes;
    // Hashed, as a large directory's lookups would otherwise stand out in
    // what a benchmark on this file system measures; a listing sorts.
    Entries entries;
    Entries durableEntries;
  };

  MemoryStoreFileSystem() {
    nodes_.push_back(Node{EntryType::kDirectory, 0755, {}, {}, {}, {}});
  }

  static const char* Name(Op op) {
    static constexpr const char* kNames[] = {"getcwd", "create-temp", "set-mode", "write",  "sync",
                                             "close",  "make-dirs",   "link",     "rename", "open-dir",
                                             "list",   "read",        "remove",   "make-dir"};
    return kNames[static_cast<int>(op)];
  }

  // --- faults ---------------------------------------------------------

  // The nth call (1-based, counted from now, every kind together) fails
  // with err; 0 clears it.
  void FailNth(std::size_t n, int err) {
    std::lock_guard lock(logMu_);
    failNth_ = n == 0 ? 0 : calls_.size() + n;
    failNthErr_ = err;
  }
  // Every call of op fails with err (0 clears it).
  void FailEvery(Op op, int err) {
    std::lock_guard lock(logMu_);
    every_[op] = err;
  }
  // The next call of op fails with err, once.
  void FailOnce(Op op, int err) {
    std::lock_guard lock(logMu_);
    once_[op] = err;
  }
  // From the nth call on (1-based, from now) nothing happens any more:
  // every call fails with EIO, as if the machine lost power just before
  // that call. Crash then drops what was not durable.
  void PowerOffAt(std::size_t n) {
    std::lock_guard lock(logMu_);
    offAt_ = calls_.size() + n;
  }
  // Ends what PowerOffAt began without dropping anything: as a process
  // killed at that call leaves the file system to the next one.
  void Revive() {
    std::lock_guard lock(logMu_);
    off_ = false;
    offAt_ = 0;
  }
  bool PoweredOff() const {
    std::lock_guard lock(logMu_);
    return off_;
  }
  void SetUmask(unsigned mask) {
    std::unique_lock lock(mu_);
    umask_ = mask;
  }

  // Drops everything not on stable storage, and powers on again.
  void Crash() {
    std::unique_lock lock(mu_);
    std::lock_guard logLock(logMu_);
    for (Node& n : nodes_) {
      n.bytes = n.durableBytes;
      n.entries = n.durableEntries;
    }
    renames_.clear();
    off_ = false;
    offAt_ = 0;
  }

  // --- what happened ----------------------------------------------------

  std::vector<Call> Calls() const {
    std::lock_guard lock(logMu_);
    return calls_;
  }
  std::size_t CallCount() const {
    std::lock_guard lock(logMu_);
    return calls_.size();
  }
  // From now on calls are neither recorded nor counted, and no fault may
  // be armed: for a benchmark, whose reads on several threads would
  // otherwise all queue on the log's one lock.
  void KeepNoLog() { unlogged_.store(true, std::memory_order_relaxed); }
  void ClearCalls() {
    std::lock_guard lock(logMu_);
    failNth_ = failNth_ > calls_.size() ? failNth_ - calls_.size() : 0;
    offAt_ = offAt_ > calls_.size() ? offAt_ - calls_.size() : 0;
    calls_.clear();
  }

  // --- direct access for building and checking trees (not recorded) ----

  // The node a path names (links not followed), or null.
  std::optional<Node> Lookup(const std::string& path) const {
    std::shared_lock lock(mu_);
    const int id = resolve(path);
    if (id < 0) return std::nullopt;
    return nodes_[id];
  }
  // Creates path as a directory (parents too), durably.
  void PutDir(const std::string& path) {
    std::unique_lock lock(mu_);
    putNode(path, EntryType::kDirectory, "");
  }
  // Creates (or replaces) a regular file with bytes, durably.
  void PutFile(const std::string& path, std::string_view bytes) {
    std::unique_lock lock(mu_);
    putNode(path, EntryType::kRegular, bytes);
  }
  // A symbolic link or any other irregular file at path, durably.
  void PutSpecial(const std::string& path, EntryType type) {
    std::unique_lock lock(mu_);
    putNode(path, type, "");
  }

  // --- StoreFileSystem ----------------------------------------------------

  Result<std::string> WorkingDirectory() override {
    std::shared_lock lock(mu_);
    if (int err = enter(Op::kWorkingDirectory, "")) return Fail(FileSystemError("getcwd", "", err));
    return std::string("/work");
  }

  Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix) override {
    std::unique_lock lock(mu_);
    const std::string path = dir + "/" + std::string(prefix) + Sprintf("%d", ++tempSerial_);
    if (int err = enter(Op::kCreateTemp, dir)) return Fail(FileSystemError("create", path, err));
    const int parent = resolve(dir);
    if (parent < 0) return Fail(FileSystemError("create", path, ENOENT));
    if (nodes_[parent].type != EntryType::kDirectory) return Fail(FileSystemError("create", path, ENOTDIR));
    const std::string name = baseOf(path);
    if (nodes_[parent].entries.contains(name)) return Fail(FileSystemError("create", path, EEXIST));
    const int id = newNode(EntryType::kRegular, 0600 & ~umask_);
    nodes_[parent].entries[name] = id;
    TempFile out;
    out.file = std::make_unique<File>(*this, id, path, true);
    out.path = path;
    return out;
  }

  Status MakeDirs(const std::string& path, unsigned mode) override {
    std::unique_lock lock(mu_);
    if (int err = enter(Op::kMakeDirs, path)) return Fail(FileSystemError("mkdir", path, err));
    int at = 0;
    for (const std::string& seg : split(path)) {
      Node& dir = nodes_[at];
      if (dir.type != EntryType::kDirectory) return Fail(FileSystemError("mkdir", path, ENOTDIR));
      auto it = dir.entries.find(seg);
      if (it == dir.entries.end()) {
        const int id = newNode(EntryType::kDirectory, mode & ~umask_);
        nodes_[at].entries[seg] = id;
        at = id;
      } else {
        at = it->second;
      }
    }
    if (nodes_[at].type != EntryType::kDirectory) return Fail(FileSystemError("mkdir", path, ENOTDIR));
    return {};
  }

  Status MakeDirectory(const std::string& path, unsigned mode) override {
    std::unique_lock lock(mu_);
    if (int err = enter(Op::kMakeDirectory, path)) return Fail(FileSystemError("mkdir", path, err));
    const int parent = resolve(parentOf(path));
    if (parent < 0) return Fail(FileSystemError("mkdir", path, ENOENT));
    if (nodes_[parent].type != EntryType::kDirectory) return Fail(FileSystemError("mkdir", path, ENOTDIR));
    if (auto it = nodes_[parent].entries.find(baseOf(path)); it != nodes_[parent].entries.end()) {
      if (nodes_[it->second].type != EntryType::kDirectory) return Fail(FileSystemError("mkdir", path, ENOTDIR));
      return {};
    }
    nodes_[parent].entries[baseOf(path)] = newNode(EntryType::kDirectory, mode & ~umask_);
    return {};
  }

  Status LinkOnce(const std::string& from, const std::string& to) override {
    std::unique_lock lock(mu_);
    if (int err = enter(Op::kLink, to)) return Fail(FileSystemError("link", to, err));
    const int src = resolve(from);
    if (src < 0) return Fail(FileSystemError("link", to, ENOENT));
    if (nodes_[src].type == EntryType::kDirectory) return Fail(FileSystemError("link", to, EPERM));
    const int parent = resolve(parentOf(to));
    if (parent < 0) return Fail(FileSystemError("link", to, ENOENT));
    if (nodes_[parent].type != EntryType::kDirectory) return Fail(FileSystemError("link", to, ENOTDIR));
    if (nodes_[parent].entries.contains(baseOf(to))) return Fail(FileSystemError("link", to, EEXIST));
    nodes_[parent].entries[baseOf(to)] = src;
    return {};
  }

  Status Rename(const std::string& from, const std::string& to) override {
    std::unique_lock lock(mu_);
    if (int err = enter(Op::kRename, to)) return Fail(FileSystemError("rename", to, err));
    const int src = resolve(from);
    const int srcParent = resolve(parentOf(from));
    if (src < 0 || srcParent < 0) return Fail(FileSystemError("rename", to, ENOENT));
    const int dstParent = resolve(parentOf(to));
    if (dstParent < 0) return Fail(FileSystemError("rename", to, ENOENT));
    if (nodes_[dstParent].type != EntryType::kDirectory) return Fail(FileSystemError("rename", to, ENOTDIR));
    if (nodes_[dstParent].entries.contains(baseOf(to))) return Fail(FileSystemError("rename", to, EEXIST));
    nodes_[srcParent].entries.erase(baseOf(from));
    nodes_[dstParent].entries[baseOf(to)] = src;
    renames_.push_back(PendingRename{srcParent, baseOf(from), dstParent, baseOf(to), src});
    return {};
  }

  Result<std::unique_ptr<StoreFile>> OpenDirectory(const std::string& path) override {
    std::shared_lock lock(mu_);
    if (int err = enter(Op::kOpenDirectory, path)) return Fail(FileSystemError("open", path, err));
    const int id = resolve(path);
    if (id < 0) return Fail(FileSystemError("open", path, ENOENT));
    if (nodes_[id].type != EntryType::kDirectory) return Fail(FileSystemError("open", path, ENOTDIR));
    return std::unique_ptr<StoreFile>(new File(*this, id, path, false));
  }

  Result<std::vector<DirEntry>> ListDirectory(const std::string& path) override {
    std::shared_lock lock(mu_);
    if (int err = enter(Op::kList, path)) return Fail(FileSystemError("open", path, err));
    const int id = resolve(path);
    if (id < 0) return Fail(FileSystemError("open", path, ENOENT));
    if (nodes_[id].type != EntryType::kDirectory) return Fail(FileSystemError("open", path, ENOTDIR));
    std::vector<DirEntry> out;
    for (const auto& [name, child] : nodes_[id].entries) out.push_back(DirEntry{name, nodes_[child].type});
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  // Recorded as a listing ("list") of the whole path.
  Result<std::vector<DirEntry>> ListDirectoryBelow(const std::string& base, std::string_view rel) override {
    std::shared_lock lock(mu_);
    const std::string path = rel.empty() ? base : base + "/" + std::string(rel);
    if (int err = enter(Op::kList, path)) return Fail(FileSystemError("open", path, err));
    int id = resolve(base);
    if (id < 0) return Fail(FileSystemError("open", path, ENOENT));
    // Every node that is not a directory stops the walk; a link is named.
    if (nodes_[id].type != EntryType::kDirectory) return Fail(FileSystemError("open", path, ENOTDIR));
    std::string reached = base;
    for (const std::string& seg : split(std::string(rel))) {
      auto it = nodes_[id].entries.find(seg);
      if (it == nodes_[id].entries.end()) return Fail(FileSystemError("open", path, ENOENT));
      id = it->second;
      reached += "/" + seg;
      if (nodes_[id].type == EntryType::kSymlink) return Fail(SymbolicLinkError(reached));
      if (nodes_[id].type != EntryType::kDirectory) return Fail(FileSystemError("open", path, ENOTDIR));
    }
    std::vector<DirEntry> out;
    for (const auto& [name, child] : nodes_[id].entries) out.push_back(DirEntry{name, nodes_[child].type});
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  Result<std::string> ReadFile(const std::string& path, std::size_t max) override {
    std::shared_lock lock(mu_);
    if (int err = enter(Op::kRead, path)) return Fail(FileSystemError("open", path, err));
    const int id = resolve(path);
    if (id < 0) return Fail(FileSystemError("open", path, ENOENT));
    return readNode(id, path, max);
  }

  // Lists and reads as ListDirectoryBelow and ReadFile do, call for call; a
  // file is found from the directory the listing found, as a descriptor
  // would find it, rather than by its whole path again.
  Result<std::unique_ptr<StoreDirectoryReader>> OpenDirectoryReader(const std::string& base,
                                                                    std::string_view rel) override {
    return std::unique_ptr<StoreDirectoryReader>(std::make_unique<DirectoryReader>(*this, base, rel));
  }

  Status Remove(const std::string& path) override {
    std::unique_lock lock(mu_);
    if (int err = enter(Op::kRemove, path)) return Fail(FileSystemError("remove", path, err));
    const int id = resolve(path);
    const int parent = resolve(parentOf(path));
    if (id < 0 || parent < 0) return Fail(FileSystemError("remove", path, ENOENT));
    if (nodes_[id].type == EntryType::kDirectory && !nodes_[id].entries.empty()) {
      return Fail(FileSystemError("remove", path, ENOTEMPTY));
    }
    nodes_[parent].entries.erase(baseOf(path));
    return {};
  }

 private:
  struct PendingRename {
    int srcParent;
    std::string srcName;
    int dstParent;
    std::string dstName;
    int node;
  };

  class DirectoryReader final : public StoreDirectoryReader {
   public:
    DirectoryReader(MemoryStoreFileSystem& fs, std::string base, std::string_view rel)
        : fs_(fs), base_(std::move(base)), rel_(rel), path_(rel_.empty() ? base_ : base_ + "/" + rel_) {}
    Result<std::vector<DirEntry>> List() override {
      Result<std::vector<DirEntry>> listed = fs_.ListDirectoryBelow(base_, rel_);
      if (listed) {
        std::shared_lock lock(fs_.mu_);
        dir_ = fs_.resolve(path_);
      }
      return listed;
    }
    Result<std::string> ReadFile(std::string_view name, std::size_t max) override {
      const std::string path = path_ + "/" + std::string(name);
      if (dir_ < 0 || name.find('/') != std::string_view::npos) return fs_.ReadFile(path, max);
      std::shared_lock lock(fs_.mu_);
      if (int err = fs_.enter(Op::kRead, path)) return Fail(FileSystemError("open", path, err));
      const auto& entries = fs_.nodes_[dir_].entries;
      auto it = entries.find(name);
      if (it == entries.end()) return Fail(FileSystemError("open", path, ENOENT));
      return fs_.readNode(it->second, path, max);
    }

   private:
    MemoryStoreFileSystem& fs_;
    std::string base_;
    std::string rel_;
    std::string path_;
    int dir_ = -1;
  };

  class File final : public StoreFile {
   public:
    File(MemoryStoreFileSystem& fs, int id, std::string path, bool writable)
        : fs_(fs), id_(id), path_(std::move(path)), writable_(writable) {}
    Status SetMode(unsigned mode) override {
      std::unique_lock lock(fs_.mu_);
      if (int err = fs_.enter(Op::kSetMode, path_)) return Fail(FileSystemError("chmod", path_, err));
      if (closed_) return Fail(FileSystemError("chmod", path_, EBADF));
      fs_.nodes_[id_].mode = mode;
      return {};
    }
    Status Write(std::string_view bytes) override {
      std::unique_lock lock(fs_.mu_);
      if (int err = fs_.enter(Op::kWrite, path_)) return Fail(FileSystemError("write", path_, err));
      if (closed_ || !writable_) return Fail(FileSystemError("write", path_, EBADF));
      fs_.nodes_[id_].bytes.append(bytes);
      return {};
    }
    Status Sync() override {
      std::unique_lock lock(fs_.mu_);
      if (int err = fs_.enter(Op::kSync, path_)) return Fail(FileSystemError("fsync", path_, err));
      if (closed_) return Fail(FileSystemError("fsync", path_, EBADF));
      fs_.flush(id_);
      return {};
    }
    Status Close() override {
      std::unique_lock lock(fs_.mu_);
      if (closed_) return {};
      closed_ = true;
      if (int err = fs_.enter(Op::kClose, path_)) return Fail(FileSystemError("close", path_, err));
      return {};
    }

   private:
    MemoryStoreFileSystem& fs_;
    int id_;
    std::string path_;
    bool writable_;
    bool closed_ = false;
  };

  // At most max + 1 bytes, as the real file system reads through its cap.
  Result<std::string> readNode(int id, const std::string& path, std::size_t max) const {
    switch (nodes_[id].type) {
      case EntryType::kRegular: {
        // Taken as a file's read takes it: asked of the thread's budget
        // first, up to one byte past the cap.
        const std::size_t n = std::min(nodes_[id].bytes.size(), max == SIZE_MAX ? max : max + 1);
        if (!AdmitRead(n + 1)) return Fail(FileSystemError("read", path, ENOMEM));
        return nodes_[id].bytes.substr(0, n);
      }
      case EntryType::kDirectory: return Fail(FileSystemError("read", path, EISDIR));
      case EntryType::kSymlink: return Fail(FileSystemError("open", path, ELOOP));
      default: return Fail(FileSystemError("open", path, EINVAL));
    }
  }

  // Records the call; the errno it must fail with, or 0.
  // Takes the log's own lock, so reads under the shared tree lock record
  // their calls side by side.
  int enter(Op op, const std::string& path) {
    if (unlogged_.load(std::memory_order_relaxed)) return 0;
    Call call{op, path};
    std::lock_guard lock(logMu_);
    calls_.push_back(std::move(call));
    const std::size_t n = calls_.size();
    if (offAt_ != 0 && n >= offAt_) off_ = true;
    if (off_) return EIO;
    if (failNth_ != 0 && n == failNth_) return failNthErr_;
    if (auto it = once_.find(op); it != once_.end() && it->second != 0) return std::exchange(it->second, 0);
    if (auto it = every_.find(op); it != every_.end() && it->second != 0) return it->second;
    return 0;
  }

  void flush(int id) {
    Node& n = nodes_[id];
    if (n.type != EntryType::kDirectory) {
      n.durableBytes = n.bytes;
      return;
    }
    n.durableEntries = n.entries;
    // A rename reaches the disk as one step, whichever side is flushed.
    std::erase_if(renames_, [&](const PendingRename& r) {
      if (r.srcParent != id && r.dstParent != id) return false;
      Node& src = nodes_[r.srcParent];
      Node& dst = nodes_[r.dstParent];
      if (auto it = src.durableEntries.find(r.srcName); it != src.durableEntries.end() && it->second == r.node) {
        src.durableEntries.erase(it);
      }
      if (auto it = dst.entries.find(r.dstName); it != dst.entries.end() && it->second == r.node) {
        dst.durableEntries[r.dstName] = r.node;
      }
      return true;
    });
  }

  int newNode(EntryType type, unsigned mode) {
    nodes_.push_back(Node{type, mode, {}, {}, {}, {}});
    return static_cast<int>(nodes_.size() - 1);
  }

  void putNode(const std::string& path, EntryType type, std::string_view bytes) {
    int at = 0;
    const std::vector<std::string> segs = split(path);
    for (std::size_t i = 0; i < segs.size(); ++i) {
      const bool last = i + 1 == segs.size();
      auto it = nodes_[at].entries.find(segs[i]);
      int next;
      if (it != nodes_[at].entries.end() && !(last && type != EntryType::kDirectory)) {
        next = it->second;
      } else {
        next = newNode(last ? type : EntryType::kDirectory, last && type != EntryType::kDirectory ? 0640 : 0750);
        nodes_[at].entries[segs[i]] = next;
        nodes_[at].durableEntries[segs[i]] = next;
      }
      at = next;
    }
    nodes_[at].bytes = nodes_[at].durableBytes = std::string(bytes);
  }

  // Walks the path's segments in place: reads resolve many paths.
  int resolve(std::string_view path) const {
    int at = 0;
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t slash = path.find('/', start);
      if (slash == std::string_view::npos) slash = path.size();
      if (slash > start) {
        if (nodes_[at].type != EntryType::kDirectory) return -1;
        auto it = nodes_[at].entries.find(path.substr(start, slash - start));
        if (it == nodes_[at].entries.end()) return -1;
        at = it->second;
      }
      start = slash + 1;
    }
    return at;
  }

  static std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
      std::size_t slash = path.find('/', start);
      if (slash == std::string::npos) slash = path.size();
      if (slash > start) out.push_back(path.substr(start, slash - start));
      start = slash + 1;
    }
    return out;
  }
  static std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  static std::string baseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

  // The tree: shared by reads, held alone by every change. The log and
  // the faults have their own lock, taken after it, so the walk's threads
  // read side by side as they would on a real file system.
  mutable std::shared_mutex mu_;
  std::vector<Node> nodes_;
  std::vector<PendingRename> renames_;
  mutable std::mutex logMu_;
  std::atomic<bool> unlogged_{false};
  std::vector<Call> calls_;
  std::map<Op, int> every_;
  std::map<Op, int> once_;
  std::size_t failNth_ = 0;
  int failNthErr_ = 0;
  std::size_t offAt_ = 0;
  bool off_ = false;
  unsigned umask_ = 022;
  int tempSerial_ = 0;
};

}  // namespace morvak::testsupport
