// Running our programs as another user than the test's: where a root test
// runs one as kUnprivilegedId, it runs a copy in a directory that user can
// reach, since the build folder may lie below one only root may enter.
// Header-only, free of GoogleTest.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "testsupport/temp_dir.h"

namespace morvak::testsupport {

// Whom a test root runs morvak as where the kernel would let root do what
// another user may not (read a process that is not dumpable): nobody.
inline constexpr uid_t kUnprivilegedId = 65534;

// The program at path, or, when this process is root, a copy of it (with
// the S3 client's XML reader that programs load from beside themselves)
// in a directory every user may enter, made once per test process and
// removed at its end.
inline std::string UnprivilegedCopy(const std::string& path) {
  if (::geteuid() != 0) return path;
  const auto die = [](const char* what, const std::string& name) {
    std::fprintf(stderr, "FATAL: %s %s\n", what, name.c_str());
    std::abort();
  };
  static std::mutex mu;
  static std::map<std::string, std::string> copies;
  std::lock_guard lock(mu);
  if (auto it = copies.find(path); it != copies.end()) return it->second;
  static TempDir dir;
  if (::chmod(dir.path().c_str(), 0755) != 0) die("chmod", dir.path());
  const std::filesystem::path from(path);
  const std::string to = dir.at(from.filename().string());
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) die("copy", path);
  const std::filesystem::path module = from.parent_path() / "morvak-s3-xml.so";
  if (std::filesystem::exists(module, ec)) {
    std::filesystem::copy_file(module, dir.at("morvak-s3-xml.so"), std::filesystem::copy_options::skip_existing,
                               ec);
    if (ec) die("copy", module.string());
  }
  copies.emplace(path, to);
  return to;
}

}  // namespace morvak::testsupport
