// Table helpers for the tests of a record kind's rules: mutations of a valid
// record with the exact message each must give through the codec, and the
// canonical round trip against independently worked bytes.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "delivery/records/record.h"
#include "testsupport/messages.h"

namespace morvak::testsupport {

template <class R>
struct Mutation {
  std::string name;
  std::function<void(R&)> mutate;
  std::string want;  // "" when the record stays valid
};

// Each mutation of the base goes through the codec, which must give the
// record's first broken rule unchanged.
template <class R>
void expectRules(const R& base, const std::vector<Mutation<R>>& cases) {
  for (const auto& c : cases) {
    R r = base;
    c.mutate(r);
    EXPECT_EQ(messageOf(delivery::EncodeRecord(&r)), c.want) << c.name;
  }
}

// The record encodes to exactly bytes with identity id, and those bytes
// decode to an equal record of the same type.
template <class R>
void expectRoundTrip(const std::string& name, const R& record, const std::string& bytes, const std::string& id) {
  auto encoded = delivery::EncodeRecord(&record);
  ASSERT_TRUE(encoded) << name << ": " << messageOf(encoded);
  EXPECT_EQ(encoded->bytes, bytes) << name;
  EXPECT_EQ(encoded->identity, id) << name;
  auto decoded = delivery::DecodeRecord(bytes);
  ASSERT_TRUE(decoded) << name << ": " << messageOf(decoded);
  EXPECT_EQ(decoded->identity, id) << name;
  const R* back = delivery::recordAs<R>(*decoded);
  ASSERT_NE(back, nullptr) << name;
  EXPECT_EQ(*back, record) << name;
}

}  // namespace morvak::testsupport
