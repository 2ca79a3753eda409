// Where tests find the public conformance data and the test signer program.
#pragma once

#include <string>
#include <vector>

namespace morvak::testsupport {

// The repository's testdata/ folder of public conformance data; aborts the
// test run loudly when it is missing, so conformance tests can never pass by
// reading nothing.
const std::string& TestDataDir();
// The names in a folder, in ascending byte order, without those starting
// with "."; fails the current test when it cannot be listed.
std::vector<std::string> ListDir(const std::string& dir);
// Reads a whole file; fails the current test when it cannot.
std::string ReadFileOrDie(const std::string& path);
// The path of the stand-in custody signer program built with the tests.
std::string TestSignerPath();

}  // namespace morvak::testsupport
