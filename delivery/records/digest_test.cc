/*
 * Compares the encodings and digests with fixed known answers and pins the refusals with their
 * order. The encoding tests come first because the domain and chain digests hash exactly that
 * text. The chain constants build on each other: the digest of generation 0 is the previous digest
 * of generation 1. A changed constant here means that digests already computed elsewhere would no
 * longer match.
 */
#include "delivery/records/digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/records/types.h"
#include "platform/json_value.h"
#include "testsupport/messages.h"

namespace morvak::delivery {
namespace {
namespace MORVAK_TEST_UNIT {

using testsupport::messageOf;


// Known answers were worked out independently with Python's hashlib over a
// hand-written encoding.
const std::string kT0 = "7610276e586b69b5d0df37bb5ce3d27f2df2cbfad23fa712e670d6d3d3139bc5";  // sha256("transition-0")
const std::string kT1 = "9c6ad6cbfaa7e46621c5ab1907e5494144f4ad2a923d23d925aa70c5c99f7ae2";  // sha256("transition-1")
// Covers "genesis", "prod", generation 0 and kT0; kChain1 covers kChain0, "prod", generation 1 and
// kT1.
const std::string kChain0 = "df96ec6b5795682c229f199b251b372de45309f2da76268f2daa522650faf007";
const std::string kChain1 = "5c9e99bcf1c62377406c05d2755590e60a3475a66cbf70198319612d205b9b15";

// The lengths count bytes, not characters: the single letter "\xc3\xa9" is encoded with length 2.
// An empty field still leaves its "0" and a closing blank, hence the 9 bytes of "x 2 ab 0 ", and a
// tag without fields stands alone.
TEST(PreAuthEncoding, KnownEncodings) {
  struct Case {
    std::string tag;
    std::vector<std::string> fields;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"x", {"ab", ""}, std::string("x 2 ab 0 ", 9)},
      {"morvak.key.v1", {}, "morvak.key.v1"},
      {"t", {"\xc3\xa9"}, "t 2 \xc3\xa9"},
      {kChainTag, {"genesis", "prod", "0000000000000000", kT0}, "morvak.chain.v1 7 genesis 4 prod 16 0000000000000000 64 " + kT0},
  };
  for (const auto& c : cases) {
    auto got = preAuthEncoding(c.tag, c.fields);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(PreAuthEncoding, Refusals) {
  // The explicit length 3 keeps the NUL and the "c" after it; a plain literal would stop at "b"
  // and be accepted. Field numbers in the messages start at 0.
  EXPECT_EQ(messageOf(preAuthEncoding("t", {"a", std::string("b\0c", 3)})),
            "domain separated field 1 is not NUL-free UTF-8");
  EXPECT_EQ(messageOf(preAuthEncoding("t", {"a", "ok", "\xff"})), "domain separated field 2 is not NUL-free UTF-8");
  // The tag is checked before any field.
  EXPECT_EQ(messageOf(preAuthEncoding("", {std::string("\0", 1)})), "domain separation string is empty");
  // "\xc3" opens a two-byte sequence that never ends. domainDigest hands on the encoding's error
  // unchanged.
  EXPECT_EQ(messageOf(domainDigest("t", {"\xc3"})), "domain separated field 0 is not NUL-free UTF-8");
}

TEST(DomainDigest, KnownAnswers) {
  EXPECT_EQ(domainDigest("x", {"ab", ""}).value(), "9d45ac269564a0bfed76e5617870c25e4b479a63567be79c379a9badd67339ba");
  EXPECT_EQ(domainDigest(kKeyTag, {}).value(), "284e8d29bcb16b7052980c1bcdff5d0de009384ebc919d5f78c3e2885f2bf943");
}

TEST(ChainDigest, KnownAnswers) {
  EXPECT_EQ(ChainDigest("genesis", "prod", 0, kT0).value(), kChain0);
  // The previous digest is the result of the line before, so this checks a real link and not just
  // a second hash.
  EXPECT_EQ(ChainDigest(kChain0, "prod", 1, kT1).value(), kChain1);
  // Only the scope differs.
  EXPECT_EQ(ChainDigest("genesis", "staging", 0, kT0).value(),
            "2c07a12bdda0c1fff1589fdcbd1736f4f0cd2d0715e49d5cb7e071051b1c0cbd");
  EXPECT_EQ(ChainDigest("genesis", "prod", 0, kT0).value(), ChainDigest("genesis", "prod", 0, kT0).value());
}

// Rows with several faults show the order scope, generation, transition, previous. The previous
// digest comes last although it is the first parameter, and what it must be depends on the
// generation: kChain0 is refused at 0, "genesis" at 1.
TEST(ChainDigest, ChecksInOrder) {
  struct Case {
    std::string previous;
    std::string scope;
    std::int64_t generation;
    std::string transition;
    std::string want;
  };
  // Right length and valid hexadecimal, so only its case can be the reason for refusal.
  const std::string upper(64, 'A');
  const std::vector<Case> cases = {
      {"x", "Prod", -1, "x", "chain scope \"Prod\" is not a canonical identifier"},
      {"x", "prod", -1, "x", "chain generation -1 is outside the safe range"},
      {"x", "prod", 9007199254740992, kT0, "chain generation 9007199254740992 is outside the safe range"},
      {"x", "prod", 0, upper, "chain transition \"" + upper + "\" is not a full nonzero lowercase SHA-256 digest"},
      {kChain0, "prod", 0, kT0, "chain generation 0 previous \"" + kChain0 + "\" must be \"genesis\""},
      {"", "prod", 0, kT0, "chain generation 0 previous \"\" must be \"genesis\""},
      {"genesis", "prod", 1, kT1, "chain previous \"genesis\" is not a full nonzero lowercase SHA-256 digest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(ChainDigest(c.previous, c.scope, c.generation, c.transition)), c.want) << c.want;
  }
  // The largest accepted generation, one below the 9007199254740992 refused in the table.
  EXPECT_TRUE(ChainDigest(kChain0, "prod", 9007199254740991, kT1));
}

// Leaves items and secret at their defaults; tests that need them set them afterwards.
TypedValue scalar(std::string name, std::string type, std::string value) {
  TypedValue v;
  v.name = std::move(name);
  v.type = std::move(type);
  v.value = std::move(value);
  return v;
}

TEST(InputDigest, KnownAnswers) {
  EXPECT_EQ(InputDigest(json::List<TypedValue>::Empty()).value(),
            "62b512d8c76bbed3048fc81bd94bd2aeaab2de4d3b36edbed2f3d3dd8ff3e33e");

  // A secret reference carries its content in secret, with value left empty. Likewise the string
  // list below carries it in items. The names in each list ascend, as InputDigest requires.
  TypedValue token = scalar("token", "secret-ref", "");
  token.secret = SecretRef{"vault", "ci/deploy-token"};
  const json::List<TypedValue> withSecret = {
      scalar("image", "digest", "sha256:6105d6cc76af400325e94d588ce511be5bfdbb73b437dc51eca43917d7a43e3d"),
      token,
  };
  EXPECT_EQ(InputDigest(withSecret).value(), "7996486927228750372f72f23c1315634e838e971a1f43aa28b93b9266beb349");

  TypedValue tags = scalar("tags", "string-list", "");
  tags.items = {"a", "b c"};
  const json::List<TypedValue> withList = {tags, scalar("zone", "string", "eu west")};
  EXPECT_EQ(InputDigest(withList).value(), "c3ab857ce233a269e74f13d75370dd23aaff6ecb09a600f0f6c9f6478d520ee6");
}

TEST(InputDigest, Refusals) {
  // A default-constructed list is null, unlike Empty(), whose digest is pinned above.
  EXPECT_EQ(messageOf(InputDigest(json::List<TypedValue>())), "resolved inputs must be an explicit array");
  EXPECT_EQ(messageOf(InputDigest({scalar("b", "string", "x"), scalar("a", "string", "y")})),
            "inputs is not in strictly ascending canonical order at 1");
  EXPECT_EQ(messageOf(InputDigest({scalar("a", "boolean", "yes")})), "inputs[0].value is not a valid boolean literal");

  json::List<TypedValue> many;
  // Counting from 1000 gives names of equal width, v1000 to v1256, whose text order follows the
  // count. With plain numbers "v10" would sort before "v9" and the order rule would fail the final
  // check.
  for (int i = 0; i < 257; ++i) many.push_back(scalar("v" + std::to_string(1000 + i), "string", "x"));
  EXPECT_EQ(messageOf(InputDigest(many)), "inputs has 257 values, limit 256");
  // Dropping one leaves 256 values, exactly the limit, which must pass.
  many.pop_back();
  EXPECT_TRUE(InputDigest(many));

  // A valid string literal may still hold a noncharacter, which canonical
  // JSON refuses.
  auto r = InputDigest({scalar("a", "string", "x\xef\xb7\x90")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("digesting resolved inputs: ")) << r.error().message();
  // The wrapped error has to stay reachable as the cause, not only as text in the message.
  ASSERT_NE(r.error().cause(), nullptr);
}

}  // namespace MORVAK_TEST_UNIT
}  // namespace
}  // namespace morvak::delivery
