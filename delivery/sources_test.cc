// What holds of every source file of the tree, beside what configuring
// checks (the layers): each block of includes is in path order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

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

// What the walk below a source root found: the files it read, and each
// block out of path order as "<file>: <first line of the block>".
struct includeOrder {
  int files = 0;
  std::vector<std::string> faults;
};

// Every .h and .cc file at any depth of each source folder under root (a
// folder root lacks is passed over), its blocks held to path order.
includeOrder includeOrderBelow(const std::filesystem::path& root) {
  includeOrder found;
  for (const char* folder : {"cmd", "platform", "delivery", "observer", "project", "testsupport", "fuzz", "bench"}) {
    if (!std::filesystem::is_directory(root / folder)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".h" && ext != ".cc")) continue;
      ++found.files;
      for (const auto& block : includeBlocks(entry.path())) {
        if (!std::is_sorted(block.begin(), block.end())) {
          found.faults.push_back(std::filesystem::relative(entry.path(), root).string() + ": " + block.front());
        }
      }
    }
  }
  return found;
}

// A block lists its headers in path order, so a header is found where its
// path puts it and a repeated one stands beside its twin.
TEST(Sources, EveryIncludeBlockIsInPathOrder) {
  const includeOrder found = includeOrderBelow(kSourceRoot);
  for (const std::string& fault : found.faults) ADD_FAILURE() << fault << ": the block is not in path order";
  EXPECT_GT(found.files, 100);
}

// The walk itself, on small trees: a block out of order is found below the
// top level of a folder and in testsupport/, and only that block.
TEST(Sources, TheIncludeOrderWalkReachesEveryFolderAtEveryDepth) {
  const std::string sorted = "#include \"a/b.h\"\n#include \"a/c.h\"\n\nint x;\n";
  const std::string unsorted = "#include <vector>\n\n#include \"z/y.h\"\n#include \"a/b.h\"\n";
  const struct {
    const char* name;
    const char* faulty;
  } cases[] = {
      {"a second-level folder", "delivery/ledger/deep.cc"},
      {"a third-level folder", "cmd/morvak/inner/deeper.h"},
      {"testsupport", "testsupport/fixture.h"},
  };
  for (const auto& c : cases) {
    morvak::testsupport::TempDir t;
    t.File("delivery/top.cc", sorted);
    t.File("delivery/ledger/fine.h", sorted);
    t.File("platform/x.cc", sorted);
    t.File(c.faulty, unsorted);
    const includeOrder found = includeOrderBelow(t.path());
    EXPECT_EQ(found.files, 4) << c.name;
    EXPECT_EQ(found.faults, std::vector<std::string>{std::string(c.faulty) + ": #include \"z/y.h\""}) << c.name;
  }
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
