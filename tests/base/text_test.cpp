/*
 * Tests UTF-8 text helpers that measure and cut text in UTF-16 code units, quote it with Go-style
 * escapes, and trim Unicode spaces. Also tests Error wrapping, joining and detail lookup, where
 * identity follows the wrapped error object and not its text.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace tarvo {
namespace {

TEST(Text, Utf16LengthCountsCodeUnits) {
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("abc"), 3u);
  EXPECT_EQ(utf16_length("计划"), 2u);
  EXPECT_EQ(utf16_length("\xF0\x9F\x98\x80"), 2u);  // outside the basic plane
  EXPECT_EQ(utf16_length("a\xFF" "b"), 3u);          // an invalid byte counts as one U+FFFD
}

TEST(Text, ClipCutsAtCodeUnits) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"hello", 10, "hello"},
      {"hello", 3, "hel"},
      {"学习计划", 2, "学习"},
      {"a\xF0\x9F\x98\x80z", 2, "a\xEF\xBF\xBD"},  // half a surrogate pair
      {"a\xF0\x9F\x98\x80z", 3, "a\xF0\x9F\x98\x80"},
      {"abc", 0, ""},
  };
  // The limit counts UTF-16 units. Cutting inside a character that takes two units writes a
  // replacement character for the half that is kept.
  for (const auto& c : cases) EXPECT_EQ(clip(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(Text, QuoteEscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"Asia/Shanghai", R"("Asia/Shanghai")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab", R"("line\nnext\ttab")"},
      {std::string("\x00\x7f", 2), R"("\x00\x7f")"},
      {"中文", "\"中文\""},
      {"\xE3\x80\x80", R"("\u3000")"},  // ideographic space is not printable
      {"\xFF", R"("\xff")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(Text, TrimSpaceHandlesUnicodeSpace) {
  EXPECT_EQ(trim_space("  a b \n"), "a b");
  EXPECT_EQ(trim_space("\xE3\x80\x80标题\xE3\x80\x80"), "标题");
  EXPECT_EQ(trim_space(" \t "), "");
}

TEST(Error, WrapJoinAndIdentity) {
  const Error sentinel("engine: invalid input");
  // Wrapping builds new text but keeps the sentinel as a wrapped cause, so Is still finds it under
  // the outer Wrap.
  Error wrapped = Error::Wrapping(sentinel.text() + ": bad", {sentinel});
  Error outer = Wrap(wrapped, "清空本机数据");
  EXPECT_EQ(outer.text(), "清空本机数据: engine: invalid input: bad");
  EXPECT_TRUE(Is(outer, sentinel));
  EXPECT_FALSE(Is(outer, Error("engine: invalid input")));  // same text, other error

  Error joined = Join(Error("a"), outer);
  // Join puts a newline between the texts, and Is matches if any of the joined errors matches.
  EXPECT_EQ(joined.text(), "a\n清空本机数据: engine: invalid input: bad");
  EXPECT_TRUE(Is(joined, sentinel));

  struct Detail {
    int status;
  };
  Error d = Wrap(Error::WithDetail("http 500", Detail{500}), "call");
  ASSERT_NE(As<Detail>(d), nullptr);
  // As finds the detail through the Wrap layer; outer carries no Detail, so it yields nullptr.
  EXPECT_EQ(As<Detail>(d)->status, 500);
  EXPECT_EQ(As<Detail>(outer), nullptr);
}

}  // namespace
}  // namespace tarvo
