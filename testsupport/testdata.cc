/*
 * Locates the conformance data and reads folders and files for tests. A missing data directory
 * aborts the process, whereas a failed listing or read records a test failure and returns an empty
 * result, so the calling test keeps running.
 */
#include "testsupport/testdata.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace morvak::testsupport {

const std::string& TestDataDir() {
  // The check runs once, on the first call; later calls return the same string.
  static const std::string dir = [] {
    std::string d = MORVAK_TESTDATA_DIR_VALUE;
    struct stat st{};
    if (::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "FATAL: test data not found at %s\n", d.c_str());
      std::abort();
    }
    return d;
  }();
  return dir;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    ADD_FAILURE() << "cannot list " << dir;
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // readdir promises no order, so sorting keeps runs repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TestSignerPath() { return MORVAK_TEST_SIGNER_VALUE; }

}  // namespace morvak::testsupport
