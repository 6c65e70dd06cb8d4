/*
 * Tests the line reader and the streaming completion reader over a BufferedReader fed by pieces(),
 * a ReadFn that returns scripted chunks one read at a time. all_lines gathers each non-empty line
 * readLineBounded yields until the end or an error. The tests cover how lines join across refills,
 * how the length limit counts, and how read errors and malformed stream chunks are handled.
 */
#include "llm/completion_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace tarvo::llm {
namespace {

// Hands out the pieces one read at a time, then the end (or an error).
ReadFn pieces(std::vector<std::string> parts, std::optional<Error> fail = std::nullopt) {
  // The piece list and the current index live behind a shared pointer, so every copy of the
  // returned function advances the same state.
  auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(parts), 0);
  return [state, fail](char* buf, size_t n) -> tarvo::Result<size_t> {
    auto& [list, i] = *state;
    while (i < list.size() && list[i].empty()) ++i;
    // Empty pieces are skipped first, so the end is reached only after all bytes are used. The end
    // is reported as 0 bytes, or as fail when one is given.
    if (i == list.size()) {
      if (fail) return Fail(*fail);
      return size_t{0};
    }
    // A read takes at most n bytes of the current piece and erases them. A piece longer than the
    // buffer is handed out over several reads.
    const size_t k = std::min(n, list[i].size());
    std::memcpy(buf, list[i].data(), k);
    list[i].erase(0, k);
    return k;
  };
}

std::vector<std::string> all_lines(BufferedReader& r, size_t max, std::optional<Error>* err = nullptr) {
  std::vector<std::string> out;
  std::string line;
  for (;;) {
    bool eof = false;
    auto st = readLineBounded(r, max, line, eof);
    if (!st) {
      if (err) *err = st.error();
      return out;
    }
    // The last line may arrive together with eof, so it is stored before returning.
    if (!line.empty()) out.push_back(line);
    if (eof) return out;
  }
}

TEST(ReadLineBounded, GathersLinesAcrossRefills) {
  // A buffer of 3 bytes forces refills mid-line, so "abc\n" is built from two pieces. The last
  // line, "ghi", has no line feed.
  BufferedReader r(pieces({"ab", "c\nde", "f\n\ng", "hi"}), 3);
  EXPECT_THAT(all_lines(r, 100), ::testing::ElementsAre("abc\n", "def\n", "\n", "ghi"));
}

TEST(ReadLineBounded, LimitCountsTheLineFeed) {
  // With max 8, seven characters plus the line feed fit, and so do eight characters at the end
  // without one. Eight characters plus a line feed exceed the limit, which gives ErrLineTooLong
  // and stops the reading.
  BufferedReader fits(pieces({"1234567\n", "12345678"}), 4);
  EXPECT_THAT(all_lines(fits, 8), ::testing::ElementsAre("1234567\n", "12345678"));

  std::optional<Error> err;
  BufferedReader over(pieces({"ok\n", "12345678\n", "never\n"}), 4);
  EXPECT_THAT(all_lines(over, 8, &err), ::testing::ElementsAre("ok\n"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, ErrLineTooLong));
}

TEST(ReadLineBounded, ReadErrorsPassThrough) {
  const Error broken("connection reset");
  std::optional<Error> err;
  BufferedReader r(pieces({"a\nb"}, broken));
  EXPECT_THAT(all_lines(r, 100, &err), ::testing::ElementsAre("a\n"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(*err, broken));

  // readStream still delivers the text event from the complete data line before returning the read
  // error.
  BufferedReader s(pieces({"data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n"}, broken));
  std::vector<std::string> texts;
  auto res = readStream(s, [&](const Event& e) { texts.push_back(e.Text); });
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), broken));
  EXPECT_THAT(texts, ::testing::ElementsAre("x"));
}

TEST(ReadStream, MalformedChunksAreSkipped) {
  // Each chunk is wrong in shape, type or range, or has trailing text. readStream skips it and
  // succeeds with an empty result and no events. The one exception is the first chunk, whose
  // invalid byte reads as the replacement character.
  const std::vector<std::string> bad = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}\n",  // invalid UTF-8 reads as U+FFFD
      "data: {\"choices\":{}}\n",
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1.5}]}}]}\n",
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":99999999999999999999}]}}]}\n",
      "data: {\"usage\":{\"prompt_tokens\":\"many\"}}\n",
      "data: [1,2\n",
      "data: \"text\"\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]} trailing\n",
      "data: {\"choices\":[]}\n",
      "data: {\"choices\":[null]}\n",
  };
  for (const auto& line : bad) {
    BufferedReader r(pieces({line}));
    std::vector<Event> events;
    auto res = readStream(r, [&](const Event& e) { events.push_back(e); });
    ASSERT_TRUE(res) << line;
    if (line.find("\xff") != std::string::npos) {
      EXPECT_EQ(res->Content, "\uFFFD");
      continue;
    }
    EXPECT_EQ(res->Content, "") << line;
    EXPECT_TRUE(res->ToolCalls.empty()) << line;
    EXPECT_EQ(res->Usage, Usage{}) << line;
    EXPECT_TRUE(events.empty()) << line;
  }
}

}  // namespace
}  // namespace tarvo::llm
