/*
 * Tests Syncable(store, key) against one table. plans, conversations and shared take any non-empty
 * key, while kv takes only three exact lower-case keys. messages keys must be exactly a JSON array
 * of a string and an integer from 0 to 9007199254740991, with whitespace allowed around the
 * tokens. Negative, fractional, exponent and quoted numbers, extra or missing items, nesting,
 * trailing text and any other store are refused.
 */
#include "syncproto/syncable.h"

#include <gtest/gtest.h>

namespace tarvo::syncproto {
namespace {

TEST(Syncable, ByStoreAndKey) {
  struct Case {
    std::string store, key;
    bool want;
  };
  const Case cases[] = {
      {"plans", "p1", true},
      {"plans", "", false},
      {"conversations", "c", true},
      {"shared", "blk", true},
      {"shared", "", false},
      {"kv", "profile", true},
      {"kv", "block_history", true},
      {"kv", "shared_deletions", true},
      {"kv", "theme", false},
      {"kv", "Profile", false},
      {"todo", "x", false},
      {"", "x", false},
      // messages: [conversation id, sequence number]
      {"messages", R"(["conv",12])", true},
      {"messages", R"(["",0])", true},
      {"messages", R"( [ "conv" , 9007199254740991 ] )", true},
      {"messages", R"(["\u4f60\"",1])", true},
      {"messages", R"([null,12])", false},
      {"messages", R"(["conv",12,1])", false},
      {"messages", R"(["conv"])", false},
      {"messages", R"([])", false},
      {"messages", R"(["conv",-1])", false},
      {"messages", R"(["conv",9007199254740992])", false},
      {"messages", R"(["conv",99999999999999999999])", false},
      {"messages", R"(["conv",1.5])", false},
      {"messages", R"(["conv",1.0])", false},
      {"messages", R"(["conv",1e2])", false},
      {"messages", R"(["conv","12"])", false},
      {"messages", R"(["conv",null])", false},
      {"messages", R"([12,"conv"])", false},
      {"messages", R"({"0":"conv","1":12})", false},
      {"messages", R"("conv")", false},
      {"messages", "conv-12", false},
      {"messages", "", false},
      {"messages", R"(["conv",12)", false},
      {"messages", R"(["conv",12]x)", false},
      {"messages", R"(["conv",12][])", false},
      {"messages", R"(["conv" 12])", false},
      {"messages", R"([["conv"],12])", false},
  };
  // The store and key are printed on failure, so a failing row can be found in the table.
  for (const auto& c : cases) EXPECT_EQ(Syncable(c.store, c.key), c.want) << c.store << " " << c.key;
}

}  // namespace
}  // namespace tarvo::syncproto
