#include "testsupport/testdata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace morvak::testing {

const std::string& TestDataDir() {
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

}  // namespace morvak::testing
