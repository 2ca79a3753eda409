// What holds of every source file of the tree, beside what configuring
// checks (the layers): each block of includes is in path order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {
namespace MORVAK_TEST_UNIT {

const std::filesystem::path kSourceRoot =
    std::filesystem::path(MORVAK_DOCUMENTS_FILE_VALUE).parent_path().parent_path();

// Each run of lines that start with #include, as the files write them.
std::vector<std::vector<std::string>> includeBlocks(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::vector<std::string>> blocks(1);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#include ")) {
      blocks.back().push_back(line);
    } else if (!blocks.back().empty()) {
      blocks.emplace_back();
    }
  }
  return blocks;
}

// A block lists its headers in path order, so a header is found where its
// path puts it and a repeated one stands beside its twin.
TEST(Sources, EveryIncludeBlockIsInPathOrder) {
  int files = 0;
  for (const char* folder : {"cmd", "platform", "delivery", "observer", "project", "testsupport", "fuzz", "bench"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kSourceRoot / folder)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cc")) continue;
      ++files;
      for (const auto& block : includeBlocks(entry.path())) {
        EXPECT_TRUE(std::is_sorted(block.begin(), block.end()))
            << std::filesystem::relative(entry.path(), kSourceRoot).string() << ": the block from \"" << block.front()
            << "\" is not in path order";
      }
    }
  }
  EXPECT_GT(files, 100);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
