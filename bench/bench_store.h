// A local store directory for the benchmarks that read and write one: made
// under $TMPDIR (else /tmp), removed whole when the program ends, so the
// append figures are that file system's fsync. Header-only.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "delivery/backend/local.h"
#include "platform/store_filesystem.h"

namespace morvak::bench {

class LocalStore {
 public:
  LocalStore() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/morvak-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp " + tmpl);
    root = tmpl + "/store";
    auto opened = delivery::backend::OpenLocal(fs_, root);
    if (!opened) fail(opened.error().message());
    local = *std::move(opened);
  }
  ~LocalStore() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(root).parent_path(), ec);
  }
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  std::string root;
  std::unique_ptr<delivery::backend::Local> local;

 private:
  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
  }
  PosixStoreFileSystem fs_;
};

}  // namespace morvak::bench
