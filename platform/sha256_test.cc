/*
 * Checks the SHA-256 functions against published digests, first on one thread and then on eight at
 * once. Both tests draw on the same table of messages of very different lengths, so that state
 * left in a reused hashing context by one message would spoil the digest of the next.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace morvak {
namespace {
namespace MORVAK_TEST_UNIT {

struct Case {
  const char* name;
  std::string message;
  const char* hex;
};

// The FIPS 180-2 examples, and the empty message.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return cases;
}

TEST(Sha256, KnownDigests) {
  // Twice over, so each digest also follows one of a different length on the
  // same thread.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : Cases()) {
      EXPECT_EQ(Sha256Hex(c.message), c.hex) << c.name;
      // Takes the raw digest through HexEncode as well, so both routes to the text must agree.
      const Sha256Digest d = Sha256(c.message);
      EXPECT_EQ(HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())), c.hex) << c.name;
    }
  }
}

TEST(Sha256, ThreadsHashAtOnce) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&wrong, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread starts one case further on: thread 1 takes cases 1, 2, 3, 0 and so on, so
        // different lengths are hashed at the same time.
        const Case& c = Cases()[(t + i) % Cases().size()];
        if (Sha256Hex(c.message) != c.hex) wrong.fetch_add(1);
      }
    });
  }
  // All threads must have ended before the count is final.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak
