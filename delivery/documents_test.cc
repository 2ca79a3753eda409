// The committed reference of the documents is what morvak-documents writes
// from the structure descriptions and word tables of this build.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/subprocess.h"

namespace {
namespace MORVAK_TEST_UNIT {

std::string committedReference() {
  std::ifstream in(MORVAK_DOCUMENTS_FILE_VALUE, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DocumentReference, CommittedFileIsWhatTheDescriptionsGive) {
  morvak::ProcessSpec spec;
  spec.program = MORVAK_DOCUMENTS_VALUE;
  const auto run = morvak::RunProcess(spec);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->exit_status, 0) << "morvak-documents refused:\n" << run->err;
  const std::string rewrite = std::string(MORVAK_DOCUMENTS_VALUE) + " > " + std::string(MORVAK_DOCUMENTS_FILE_VALUE);
  EXPECT_TRUE(run->out == committedReference())
      << "docs/documents.md is not what the structure descriptions and word tables give; rewrite it with:\n  "
      << rewrite;
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
