#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/internal/artifact.h"
#include "jsjson/compact.h"
#include "testing/result.h"

namespace tarvo::agent {
namespace {

constexpr std::string_view kToday = "2026-03-02";
constexpr std::string_view kZone = "Asia/Shanghai";

const std::string kCard = R"({"type":"question_card","questions":[{"text":"几点起床？"}]})";

TEST(ArtifactSplit, ProseAndCandidate) {
  struct Case {
    std::string reply;
    std::string prose;
    std::string candidate;
  };
  const std::vector<Case> cases = {
      {"好的，计划如下：\n```json\n" + kCard + "\n```\n请确认。", "好的，计划如下：\n\n请确认。", kCard},
      // The JSON on the fence's own line, no closing fence.
      {"看这里 ```" + kCard, "看这里", kCard},
      {"开头\n```json\n  " + kCard + "\n```", "开头", kCard},
      // A bare object after prose: found from the first "{" before a type key.
      {"先说明 {不是} 一下：" + kCard + " 结束", "先说明", "{不是} 一下：" + kCard + " 结束"},
      {"只有文字，没有产物。", "只有文字，没有产物。", ""},
      // Fenced blocks in the prose become a space; stray backticks, empty
      // quote pairs, long blanks and blank lines are cleaned away.
      {"甲 ```python\nprint(1)\n``` 乙 `代码` “” 丙\t\t丁\n\n\n\n戊", "甲 乙 代码 丙 丁\n\n戊", ""},
  };
  for (const auto& c : cases) {
    const SplitReply got = splitText(c.reply);
    EXPECT_EQ(got.prose, c.prose) << c.reply;
    EXPECT_EQ(got.candidate, c.candidate) << c.reply;
  }
}

TEST(ArtifactParse, FindsTheArtifact) {
  struct Case {
    std::string reply;
    std::string kind;  // or the error
  };
  const std::vector<Case> cases = {
      {"计划如下：\n```json\n" + kCard + "\n```\n请确认。", "question_card"},
      {"```\n" + kCard + "\n```", "question_card"},
      {"前言 " + kCard + " 后记", "question_card"},
      {kCard, "question_card"},
      // The first fenced block is taken as it is, even when it is a table.
      {"```\n| a | b |\n```\n然后：\n```json\n" + kCard + "\n```", "没有有效产物"},
      {"没有任何产物。", "没有有效产物"},
      {"{not json, no type key", "没有有效产物"},
      {"", "没有有效产物"},
      // Valid JSON is decoded as it is, success or failure.
      {R"({"type":"question_card","questions":[]})", "产物字段无效"},
      {R"("just a string")", "产物字段无效"},
      // Cut off with nothing valid before the cut.
      {R"({"type":"question_card","questions":[{"text":"几点)", "产物被截断"},
      {R"({"type":"question_card","questions":[{"text":"a"}]]})", "产物被截断"},  // a stray closer
  };
  for (const auto& c : cases) {
    auto a = parseArtifact(c.reply, kToday, kZone);
    EXPECT_EQ(a ? a->kind : a.error().text(), c.kind) << c.reply;
  }
}

std::string Task(int i) {
  return R"({"key":"t)" + std::to_string(i) + R"(","title":"任务)" + std::to_string(i) +
         R"(","category":"study","duration_min":45,"frequency":{"type":"per_week","count":3},"notes":"第一章, 第二章 [附录] {重点}"})";
}

std::string Busy(int weekday) {
  return R"({"type":"busy_window","weekday":)" + std::to_string(weekday) +
         R"(,"start":"08:00","end":"12:00","label":"上课"})";
}

TEST(ArtifactParse, RepairsAConstraintSetCutInsideItsConstraints) {
  const std::string full = R"({"type":"constraint_set","plan_title":"学习","horizon_start":"2026-03-02","task_defs":[)" +
                           Task(1) + "," + Task(2) + R"(],"constraints":[)" + Busy(1) + "," + Busy(2) + "," + Busy(3) +
                           R"(],"clarifications_needed":["周末可以吗？"]})";
  // Cut in the middle of the third busy window's label.
  // Cut in the third busy window, before its times.
  const std::string cut = full.substr(0, full.find(R"("start":"08:00","end":"12:00","label":"上课"}])") + 11);
  ASSERT_FALSE(jsjson::Compact(cut));
  ASSERT_OK_AND_ASSIGN(auto a, parseArtifact("计划：\n```json\n" + cut, kToday, kZone));
  const auto& set = std::get<constraintSet>(a.payload);
  EXPECT_EQ(set.task_defs.size(), 2u);
  ASSERT_EQ(set.constraints.size(), 2u);
  EXPECT_EQ(set.constraints[1].weekday, 2);
  EXPECT_TRUE(set.clarifications_needed.empty());
  EXPECT_EQ(set.task_defs[1].notes, "第一章, 第二章 [附录] {重点}");

  // Cut inside the task list: the constraints and clarifications are added.
  const std::string in_tasks = full.substr(0, full.find(R"("key":"t2")") + 8);
  ASSERT_OK_AND_ASSIGN(auto b, parseArtifact(in_tasks, kToday, kZone));
  const auto& set_b = std::get<constraintSet>(b.payload);
  EXPECT_EQ(set_b.task_defs.size(), 1u);
  EXPECT_TRUE(set_b.constraints.empty());
}

TEST(ArtifactParse, RepairsAPatchCutInItsThirdOperation) {
  const std::string reply =
      R"({"type":"patch","summary":"调整","ops":[{"op":"remove_block","id":"b1"},{"op":"move_block","id":"b2","start_local":"2026-03-03 09:00","end_local":"2026-03-03 10:00"},{"op":"update_block","patch":{"title":"新)";
  ASSERT_OK_AND_ASSIGN(auto a, parseArtifact(reply, kToday, kZone));
  const auto& p = std::get<patch>(a.payload);
  ASSERT_EQ(p.ops.size(), 2u);
  EXPECT_EQ(p.ops[1].start_utc, "2026-03-03T01:00:00.000Z");
  EXPECT_EQ(p.summary, "调整");
}

TEST(ArtifactParse, AWholeObjectWithProseAfterItIsTakenWhole) {
  const std::string ops =
      R"({"type":"patch","summary":"删三项","ops":[{"op":"remove_block","id":"b1"},{"op":"remove_block","id":"b2"},{"op":"remove_block","id":"b3"}]})";
  ASSERT_OK_AND_ASSIGN(auto a, parseArtifact("好的：" + ops + "\n以上三项会被删除, 请确认 {谢谢}", kToday, kZone));
  EXPECT_EQ(std::get<patch>(a.payload).ops.size(), 3u);
  // A whole object that fails its rules is not cut down until it passes.
  const std::string bad_third =
      R"({"type":"patch","summary":"删三项","ops":[{"op":"remove_block","id":"b1"},{"op":"remove_block","id":"b2"},{"op":"remove_block"}]} 完)";
  auto b = parseArtifact(bad_third, kToday, kZone);
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), ErrOpFields));
}

TEST(ArtifactParse, OnlyTheLast120CutPointsAreTried) {
  // A valid card, then cut points that all close into a title of the wrong
  // type or a dangling key.
  std::string text = R"({"type":"question_card","questions":[{"text":"几点？"}],"title":[)";
  for (int i = 0; i < 118; ++i) text += "1,";
  ASSERT_OK(parseArtifact(text, kToday, kZone));  // the comma after the questions is the 120th
  text += "1,";
  auto a = parseArtifact(text, kToday, kZone);
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), ErrArtifactTruncated));
}

TEST(ArtifactParse, MalformedInputFailsClearly) {
  const std::string deep_open(1000, '[');
  const std::string very_deep = R"({"type":"patch","ops":)" + std::string(100000, '[');
  std::string deep_typed = R"({"type":"question_card","q":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
  struct Case {
    std::string reply;
    const Error* err;
  };
  const std::vector<Case> cases = {
      {deep_open, &ErrNoArtifact},
      {R"({"type":)" + deep_open, &ErrArtifactTruncated},
      {deep_typed, &ErrArtifactFields},
      {very_deep, &ErrArtifactTruncated},
      // Too deep to read as JSON, so taken as cut off; no cut reads either.
      {very_deep + std::string(100000, ']') + "}", &ErrArtifactTruncated},
      {R"({"type":"question_card","questions":[{"text":"未闭合)", &ErrArtifactTruncated},
      {"{\"type\":\"question_card\",\"questions\":[{\"text\":\"\xff\xfe\"}]}", nullptr},
      {"{\"type\":\"question_card\",\"questions\":[{\"te\xc0xt\":\"a\"}]}", &ErrArtifactFields},
      {R"({"type":"question_card","questions":[{"text":1e999}]})", &ErrArtifactFields},
      {R"({"type":"constraint_set","plan_title":null,"task_defs":[],"constraints":[],"clarifications_needed":[]})",
       &ErrArtifactFields},
      {R"({"type":"question_card","questions":[{"text":"a"}]]})", &ErrArtifactTruncated},
      {std::string("{\"type\":\"question_card\"\0,", 25), &ErrArtifactTruncated},
  };
  for (const auto& c : cases) {
    auto a = parseArtifact(c.reply, kToday, kZone);
    if (!c.err) {
      EXPECT_OK(a);
      continue;
    }
    ASSERT_FALSE(a) << c.reply.substr(0, 80);
    EXPECT_TRUE(Is(a.error(), *c.err)) << c.reply.substr(0, 80) << " gave " << a.error().text();
  }
}

TEST(ArtifactClose, ClosesWhatIsOpen) {
  struct Case {
    std::string prefix;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"a":[1,2,)", R"({"a":[1,2]})"},
      {R"({"ops":[{"op":"x"},)", R"({"ops":[{"op":"x"}]})"},
      {R"({"a":"he said \"hi, )", R"({"a":"he said \"hi"})"},
      {R"({"a":"back\\)", R"({"a":"back\\"})"},
      {"[\n  {\"k\": \t", "[\n  {\"k\"}]"},  // a dangling key stays dangling
      {R"({"a":"}]"[)", R"({"a":"}]"[]})"},
      {R"({"a":[1}])", ""},  // an array closed by a brace
      {R"([1]])", ""},       // a closer on an empty stack
      {R"({"a":1})", ""},    // nothing open
      {R"("text)", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(closeJSON(c.prefix), c.want) << c.prefix;
  const std::string deep(1000, '[');
  EXPECT_EQ(closeJSON(deep), deep + std::string(1000, ']'));
}

}  // namespace
}  // namespace tarvo::agent
