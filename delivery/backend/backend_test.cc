#include "delivery/backend/backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "testsupport/messages.h"

namespace morvak::delivery::backend {
namespace {

using testsupport::messageOf;


TEST(ValidateKey, AcceptsPortableKeys) {
  for (const std::string& key : std::vector<std::string>{"a", "a/b", "morvak/v1alpha2/objects/delivery-plan/ab/ab", "0.9-x/..a/a..",
                                ".morvak-version", "x.morvak-tmp", std::string(512, 'a'),
                                std::string(255, 'a') + "/" + std::string(256, 'b')}) {
    EXPECT_TRUE(ValidateKey(key)) << messageOf(ValidateKey(key));
  }
}

TEST(ValidateKey, RulesInOrder) {
  struct Case {
    std::string key;
    std::string want;  // after "backend key "
  };
  const std::string k513(513, 'a');
  const std::vector<Case> cases = {
      {"", "length 0 is outside 1..512 bytes"},
      {k513, "length 513 is outside 1..512 bytes"},
      {std::string(513, '/'), "length 513 is outside 1..512 bytes"},
      {"a/b/", "\"a/b/\" contains an unsafe segment"},
      {"/a", "\"/a\" contains an unsafe segment"},
      {"a//b", "\"a//b\" contains an unsafe segment"},
      {"a/./b", "\"a/./b\" contains an unsafe segment"},
      {"a/../b", "\"a/../b\" contains an unsafe segment"},
      {".", "\".\" contains an unsafe segment"},
      {"a/.morvak-tmp/b", "\"a/.morvak-tmp/b\" contains a reserved segment"},
      {".morvak-versions", "\".morvak-versions\" contains a reserved segment"},
      {"A/b", "\"A/b\" contains a non-portable character"},
      {"a_b", "\"a_b\" contains a non-portable character"},
      {"a b", "\"a b\" contains a non-portable character"},
      {"a:b", "\"a:b\" contains a non-portable character"},
      {"a/\xc3\xa9", "\"a/\xc3\xa9\" contains a non-portable character"},
      {"a\\b", "\"a\\\\b\" contains a non-portable character"},
      // The first failing segment decides, whatever its rule.
      {"A/../b", "\"A/../b\" contains a non-portable character"},
      {"a/.morvak-tmp/..", "\"a/.morvak-tmp/..\" contains a reserved segment"},
      {"a/../.morvak-tmp", "\"a/../.morvak-tmp\" contains an unsafe segment"},
      {"a/.MORVAK-TMP", "\"a/.MORVAK-TMP\" contains a non-portable character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(ValidateKey(c.key)), "backend key " + c.want) << c.key;
  }
}

}  // namespace
}  // namespace morvak::delivery::backend
