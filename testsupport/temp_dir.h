// A temporary directory for tests that build file trees, removed with
// everything in it when the object goes. Header-only. Helpers abort the test
// binary on failure: a fixture that cannot be built proves nothing.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvak::testsupport {

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/morvak-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp", tmpl);
    // Cleaned, so paths built from it are the ones the code reports.
    path_ = std::filesystem::path(tmpl).lexically_normal().string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);  // does not follow links
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // rel joined under the directory ("" for the directory itself).
  std::string at(std::string_view rel) const { return rel.empty() ? path_ : path_ + "/" + std::string(rel); }

  // Creates rel and every missing parent as directories.
  void Dir(std::string_view rel) const {
    std::error_code ec;
    std::filesystem::create_directories(at(rel), ec);
    if (ec) die("mkdir", at(rel));
  }
  // Writes a file (parents created).
  void File(std::string_view rel, std::string_view bytes) const {
    parent(rel);
    std::FILE* f = std::fopen(at(rel).c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
      die("write", at(rel));
  }
  // A symbolic link at rel that names target (taken as written).
  void Link(std::string_view target, std::string_view rel) const {
    parent(rel);
    if (::symlink(std::string(target).c_str(), at(rel).c_str()) != 0) die("symlink", at(rel));
  }
  void Fifo(std::string_view rel) const {
    parent(rel);
    if (::mkfifo(at(rel).c_str(), 0600) != 0) die("mkfifo", at(rel));
  }
  // A file of size bytes that holds no data (ftruncate), so even a file of
  // gigabytes costs no disk and no time to make.
  void Sparse(std::string_view rel, off_t size) const {
    parent(rel);
    const int fd = ::open(at(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, size) != 0 || ::close(fd) != 0) die("ftruncate", at(rel));
  }
  void Remove(std::string_view rel) const {
    std::error_code ec;
    std::filesystem::remove_all(at(rel), ec);
    if (ec) die("remove", at(rel));
  }

 private:
  void parent(std::string_view rel) const {
    const auto slash = rel.rfind('/');
    if (slash != std::string_view::npos) Dir(rel.substr(0, slash));
  }
  [[noreturn]] static void die(const char* what, const std::string& path) {
    std::perror((std::string(what) + " " + path).c_str());
    std::abort();
  }

  std::string path_;
};

}  // namespace morvak::testsupport
