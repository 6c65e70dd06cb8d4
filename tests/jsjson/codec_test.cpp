/*
 * Tests the reflective JSON codec and the Compact normalizer. Each struct below gets a Fields
 * specialization whose tuple lists the JSON keys in write order, with per-field options. Marshal
 * writes a value as text, while Decode and Unmarshal read text back into a new value or an
 * existing object. The tests pin down output order, omission rules, string escaping, the shortest
 * number form, lenient key matching, integer range checks, error texts and nesting limits.
 */
#include "jsjson/codec.h"

#include <gtest/gtest.h>

#include <cmath>

#include "jsjson/compact.h"
#include "testing/result.h"

namespace tarvo::jsjson {

// Nested element used by Rec::items and by Holder. ptr is optional with OmitEmpty, so it is
// written only when set, and it is still written when set to 0.
struct Inner {
  int64_t n = 0;
  std::optional<int64_t> ptr;
};
template <>
struct Fields<Inner> {
  static constexpr auto list = std::make_tuple(field("n", &Inner::n), field("ptr", &Inner::ptr, OmitEmpty));
};

// Exercises each field option. OmitEmpty drops an empty or zero value, though an optional set to 0
// stays. A field with no option is always written. NullEmpty writes an empty vector as null rather
// than [].
struct Rec {
  std::string id;
  std::string title;
  int64_t count = 0;
  bool flag = false;
  double ratio = 0;
  std::vector<std::string> tags;
  std::vector<Inner> items;
  std::optional<int64_t> weekday;
  std::map<std::string, int64_t> counts;
  // Raw holds JSON text itself. On write it is copied with its own key order, and on read it
  // captures the value's text with white space between tokens dropped.
  Raw extra;
  std::vector<int64_t> gaps;
};
template <>
struct Fields<Rec> {
  static constexpr auto list = std::make_tuple(
      field("id", &Rec::id, OmitEmpty), field("title", &Rec::title), field("count", &Rec::count, OmitEmpty),
      field("flag", &Rec::flag), field("ratio", &Rec::ratio, OmitEmpty), field("tags", &Rec::tags, OmitEmpty),
      field("items", &Rec::items), field("weekday", &Rec::weekday, OmitEmpty),
      field("counts", &Rec::counts, OmitEmpty), field("extra", &Rec::extra, OmitEmpty),
      field("gaps", &Rec::gaps, NullEmpty));
};

// Wraps a shared_ptr member. A null pointer writes as a default Inner, and a read allocates a new
// Inner.
struct Holder {
  std::shared_ptr<const Inner> inner;
};
template <>
struct Fields<Holder> {
  static constexpr auto list = std::make_tuple(field("inner", &Holder::inner));
};

namespace {

TEST(JsonWrite, FieldOrderPresenceAndEmptyLists) {
  Rec r;
  r.title = "t";
  r.weekday = 0;  // zero is a value, not absence
  // Keys follow the Fields order, not the struct order. id, count, ratio, tags, counts and extra
  // are empty here and dropped. flag and items have no option, so they appear as false and [].
  // gaps is empty under NullEmpty, so it appears as null.
  EXPECT_EQ(Marshal(r).value(), R"({"title":"t","flag":false,"items":[],"weekday":0,"gaps":null})");

  r.id = "p1";
  r.count = 3;
  r.tags = {"a"};
  r.items = {{1, std::nullopt}, {2, 0}};
  // std::map keeps its keys sorted, so counts writes "a" before "b". The element {1, nullopt}
  // drops ptr, while {2, 0} keeps it.
  r.counts = {{"b", 2}, {"a", 1}};
  // The Raw text is copied into the output as is, keeping "z" before "a".
  r.extra.text = R"({"z":1,"a":[true]})";
  r.gaps = {5};
  EXPECT_EQ(Marshal(r).value(),
            R"({"id":"p1","title":"t","count":3,"flag":false,"tags":["a"],"items":[{"n":1},{"n":2,"ptr":0}],)"
            R"("weekday":0,"counts":{"a":1,"b":2},"extra":{"z":1,"a":[true]},"gaps":[5]})");
}

TEST(JsonWrite, StringEscaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("<a href=\"x\">&</a>")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\xE2\x80\xA8|\xE2\x80\xA9\""},
      {"bad\xFFutf8", R"("bad\ufffdutf8")"},
      {std::string("\x01\b\f\n\r\t\\", 7), R"("\u0001\b\f\n\r\t\\")"},
      {"中文", "\"中文\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in).value(), c.want);
}

TEST(JsonWrite, RawValuesTurnEscapedSeparatorsIntoCharacters) {
  Raw r{R"(["\u2028","\\u2029","\u2029x"])"};
  EXPECT_EQ(Marshal(r).value(), "[\"\xE2\x80\xA8\",\"\\\\u2029\",\"\xE2\x80\xA9x\"]");
}

// Each number is written in the shortest text that reads back to the same double. As the cases
// show, values below 1e21 are written plainly, while 1e21 and 1e-7 switch to exponent form. NaN
// cannot be written, so Marshal fails.
TEST(JsonWrite, NumbersShortestForm) {
  struct Case {
    double in;
    std::string want;
  } cases[] = {{0, "0"}, {1.5, "1.5"}, {0.1, "0.1"}, {100, "100"}, {1e21, "1e+21"}, {1e-7, "1e-7"},
               {123456789012345680000.0, "123456789012345680000"}, {-2.5e-10, "-2.5e-10"}, {0.000123, "0.000123"}, {-12.75, "-12.75"}, {5e-324, "5e-324"}};
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in).value(), c.want) << c.in;
  EXPECT_FALSE(Marshal(std::nan("")).has_value());
}

// Keys match fields ignoring case, so "TITLE" and "title" both set Rec::title. An unknown key is
// skipped along with its nested content. "ptr":null leaves the optional empty, and "N" still fills
// n.
TEST(JsonRead, CaseInsensitiveKeysUnknownKeysAndDuplicates) {
  ASSERT_OK_AND_ASSIGN(
      auto r,
      Decode<Rec>(
          R"({"TITLE":"x","title":"y","Count":2,"unknown":{"deep":[1,2,{"a":null}]},"flag":true,)"
          R"("items":[{"n":1,"ptr":null},{"N":2,"ptr":0}],"weekday":0,"counts":{"a":1},"extra":{ "k" : [1, 2] }})"));
  EXPECT_EQ(r.title, "y");  // a later duplicate wins
  EXPECT_EQ(r.count, 2);
  EXPECT_TRUE(r.flag);
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_FALSE(r.items[0].ptr.has_value());
  EXPECT_EQ(r.items[1].n, 2);
  EXPECT_EQ(r.items[1].ptr, 0);
  EXPECT_EQ(r.weekday, 0);
  EXPECT_EQ(r.counts.at("a"), 1);
  EXPECT_EQ(r.extra.text, R"({"k":[1,2]})");
}

// A negative value survives, and so do the int64 and int32 minimums. A value past the target
// type's range is an error, as is a negative value for an unsigned type.
TEST(JsonRead, IntegersKeepTheirSignAndRange) {
  EXPECT_EQ(Decode<int64_t>("-1").value(), -1);
  EXPECT_EQ(Decode<int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(Decode<int32_t>("-2147483648").value(), INT32_MIN);
  EXPECT_FALSE(Decode<int32_t>("2147483648").has_value());
  EXPECT_FALSE(Decode<uint8_t>("-1").has_value());
  EXPECT_EQ(Decode<Rec>(R"({"count":-5})").value().count, -5);
}

// null leaves a plain field as it was, so "keep" stays. It empties an optional, so weekday goes
// from 3 to no value.
TEST(JsonRead, NullLeavesFieldsAlone) {
  Rec r;
  r.title = "keep";
  r.weekday = 3;
  ASSERT_TRUE(Unmarshal(R"({"title":null,"weekday":null,"items":null})", r).has_value());
  EXPECT_EQ(r.title, "keep");
  EXPECT_FALSE(r.weekday.has_value());
}

TEST(JsonRead, InvalidUtf8ReadsAsReplacement) {
  // The literal is split after \xFF because a hex escape would otherwise take the following b as
  // another hex digit.
  ASSERT_OK_AND_ASSIGN(auto r, Decode<std::string>("\"a\xFF" "b\""));
  EXPECT_EQ(r, "a\xEF\xBF\xBD" "b");
}

// Every error starts with "json: ". Inside an object, the error names the field path, joined with
// dots as in items.n. Bad syntax is reported even inside a skipped unknown value or a Raw value.
// 1.5 and 1e2 are both refused as integers.
TEST(JsonRead, MalformedInputIsAClearError) {
  struct Case {
    std::string in;
    std::string want;  // part of the error text
  } cases[] = {
      {"", "unexpected end"},
      {"{", "malformed"},
      {R"({"title":1})", "field \"title\": cannot read number as string"},
      {R"({"count":1.5})", "field \"count\": cannot read number 1.5 as integer"},
      {R"({"count":1e2})", "as integer"},
      {R"({"count":"1"})", "cannot read string as integer"},
      {R"({"count":99999999999999999999})", "out of range"},
      {R"({"flag":"true"})", "cannot read string as bool"},
      {R"({"items":{}})", "field \"items\": cannot read object as array"},
      {R"({"items":[{"n":true}]})", "field \"items.n\""},
      {R"({"unknown":[1,,2]})", "field \"unknown\""},
      {R"({"extra":[1 2]})", "field \"extra\""},
      {R"({} {})", "malformed"},
      {R"({}])", "after top-level value"},
      {R"([])", "cannot read array as object"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Rec>(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << c.in << " -> " << r.error().text();
    // rfind from position 0 can only match at the start, so this checks the prefix.
    EXPECT_EQ(r.error().text().rfind("json: ", 0), 0u) << r.error().text();
  }
}

// A shared value reads and writes as a plain member would.
TEST(JsonShared, WritesAndReadsLikeAPlainMember) {
  // A null inner writes as {"n":0}, the same as a default Inner member. A bad nested value fails
  // the whole read.
  Holder h;
  EXPECT_EQ(Marshal(h).value(), R"({"inner":{"n":0}})");
  h.inner = std::make_shared<const Inner>(Inner{7, 0});
  EXPECT_EQ(Marshal(h).value(), R"({"inner":{"n":7,"ptr":0}})");

  auto back = Decode<Holder>(R"({"inner":{"n":-3}})");
  ASSERT_TRUE(back.has_value());
  ASSERT_NE(back->inner, nullptr);
  EXPECT_EQ(back->inner->n, -3);
  EXPECT_FALSE(Decode<Holder>(R"({"inner":{"n":"x"}})").has_value());
}

// The input is already in the writer's form: Fields order, no white space and sorted map keys. So
// it must come back byte for byte.
TEST(JsonRead, RoundTripIsStable) {
  const std::string in = R"({"id":"a","title":"标题 <&>","count":7,"flag":true,"tags":["x","y"],"items":[{"n":1,"ptr":2}],"weekday":6,"counts":{"a":1,"b":2},"extra":{"z":[1,{"y":null}]},"gaps":[1,2]})";
  ASSERT_OK_AND_ASSIGN(auto r, Decode<Rec>(in));
  EXPECT_EQ(Marshal(r).value(), in);
}

// Compact removes white space outside strings only and keeps number text as written, such as
// -2.5e3. It refuses each bad text in the list, including trailing commas, a leading zero, a bare
// "-" and a raw line feed inside a string.
TEST(Compact, DropsWhiteSpaceOnlyBetweenTokens) {
  EXPECT_EQ(Compact(" { \"a b\" : [ 1 , -2.5e3 , \"x y\" ] , \"c\" : null } ").value(), R"({"a b":[1,-2.5e3,"x y"],"c":null})");
  for (std::string bad : {"[1,]", "{\"a\"}", "01", "[1 2]", "\"\\x\"", "tru", "{\"a\":1,}", "1.", "-", "\"a\nb\""})
    EXPECT_FALSE(Compact(bad).has_value()) << bad;
}

TEST(Compact, RefusesNestingDeeperThanTheReaderTakes) {
  // Depth 1024 is accepted. Depths of 1026 and 100000 fail with an error naming "max depth".
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Compact(nested(1024)).has_value());
  for (size_t depth : {1026, 100000}) {
    auto r = Compact(nested(depth));
    ASSERT_FALSE(r.has_value()) << depth;
    EXPECT_NE(r.error().text().find("max depth"), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace tarvo::jsjson
