/*
 * Checks that UUIDs are version 4, lower-case hex and distinct over 1000 draws, and that
 * random_bytes and random_hex return the requested lengths, with two hex digits per byte.
 */
#include "base/random.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>

namespace tarvo {
namespace {

TEST(Random, UuidsAreVersion4LowerCaseAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_uuid_v4();
    // The fixed 4 is the version digit; the digit after the next dash must be 8, 9, a or b.
    ASSERT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

TEST(Random, HexAndBytes) {
  EXPECT_TRUE(random_bytes(0).empty());
  EXPECT_EQ(random_bytes(33).size(), 33u);
  const std::string h = random_hex(16);
  EXPECT_TRUE(RE2::FullMatch(h, "[0-9a-f]{32}")) << h;
  EXPECT_NE(random_hex(16), h);
}

}  // namespace
}  // namespace tarvo
