/*
 * Pins down the main system prompt that systemPrompt() returns: its opening words, the section
 * titles in order, contract lines kept byte for byte, one line per constraint payload type, CRLF
 * line ends, and a single buffer shared by all calls. The worked example inside the prompt is cut
 * out of the last section's json fence, decoded into exampleSet through the Fields mapping, and
 * checked against the contract ranges and against itself. The example's task keys must reappear in
 * its constraints, and its daily minutes must fit its own cap.
 */
#include "agent/internal/system_prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "engine/types.h"
#include "jsjson/codec.h"
#include "testing/result.h"

namespace tarvo::agent {

// The worked example as the prompt shows it; optional members tell an absent
// key from an empty one.
struct exampleSet {
  // Always present in the example, so it is not optional.
  std::string type;
  std::optional<std::string> plan_title;
  // Optional, so the test can require the key to be absent rather than merely empty.
  std::optional<std::string> horizon_start;
  std::optional<int64_t> horizon_days;
  std::vector<engine::TaskDef> task_defs;
  std::optional<std::vector<engine::ConstraintPayload>> constraints;
  // Optional, so the test can require the key to be present and hold an empty list.
  std::optional<std::vector<std::string>> clarifications_needed;
};

}  // namespace tarvo::agent

namespace tarvo::jsjson {
// Maps each snake_case key of the prompt's example to its member, which is what lets
// jsjson::Decode<exampleSet> read the fenced JSON.
template <>
struct Fields<agent::exampleSet> {
  static constexpr auto list = std::make_tuple(
      field("type", &agent::exampleSet::type), field("plan_title", &agent::exampleSet::plan_title),
      field("horizon_start", &agent::exampleSet::horizon_start),
      field("horizon_days", &agent::exampleSet::horizon_days), field("task_defs", &agent::exampleSet::task_defs),
      field("constraints", &agent::exampleSet::constraints),
      field("clarifications_needed", &agent::exampleSet::clarifications_needed));
};
}  // namespace tarvo::jsjson

namespace tarvo::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The titles in the order the prompt must present them. Each must start a line, and the last one
// also marks where WorkedExample looks for the fence.
const std::vector<std::string_view> kTitles = {
      R"X(【对话策略——先理解再规划，最多问一轮】)X",
      R"X(【语气】)X",
      R"X(【必要信息清单——先推断，推断不出才问】)X",
      R"X(【联网检索——默认不搜，先判断必要性】)X",
      R"X(【交付方式与排程工具】)X",
      R"X(【constraint_set 契约】)X",
      R"X(【question_card 契约】)X",
      R"X(【constraints 每项是 payload 对象，不含 id，按 type 区分字段】)X",
      R"X(【patch 契约】)X",
      R"X(【细化/拆分已有安排 = 替换，不是追加】)X",
      R"X(【patch 输出格式，必须逐字遵守】)X",
      R"X(【标识与破坏性操作】)X",
      R"X(【固定日程（上班/上课）就是普通时间块】)X",
      R"X(【规则】)X",
      R"X(【完整范例——仅示范字段名与形状（即 submit_plan 的参数，type 可省略），内容须来自用户实际目标，禁止照抄范例科目/标题】)X"};

// The contract lines the decoder, the validators' problem sentences and the
// repair instructions rely on, byte for byte.
const std::vector<std::string_view> kContract = {
      R"X({type:"constraint_set", plan_title:string(≤60), horizon_start?:"YYYY-MM-DD", horizon_days:int(1–365), task_defs:[TaskDef](1–30), constraints:[Payload](≤40), clarifications_needed:[string(≤200)](≤2)})X",
      R"X(TaskDef = {key, title, category, duration_min, frequency, priority?, splittable?, preferred_period?, sort_order?, notes?, deadline?, earliest_start?, depends_on?, weekdays?})X",
      R"X(category ∈ study|fitness|reading|work|life|creative|rest|other。)X",
      R"X(frequency 是对象，三选一：{type:"daily"} | {type:"once"} | {type:"per_week",count:1–14 整数}。不要写成字符串 "daily"。)X",
      R"X({type:"question_card", title?:≤40, questions:[{text:≤140, options?:[2–4 个选项，每个≤40]}]}，questions 1–3 个。)X",
      R"X(【patch 契约】用户要求修改已有计划时输出 {type:"patch", summary≤200, ops:[Op](1–30)}。)X",
      R"X(op ∈ add_task_def{value:TaskDef} | update_task_def{key,patch} | remove_task_def{key} | add_constraint{value:Payload} | update_constraint{id,patch} | remove_constraint{id} | add_block{value:ManualBlock,client_id?,plan_id?} | update_block{id,patch} | move_block{id,start_local,end_local} | remove_block{id} | reschedule{scope?:"affected_only"|"all",keep_pinned:true} | clear_plan{} | delete_plan{plan_id?} | update_plan{plan_id?,patch:{title?,horizon_start?,horizon_days?,timezone?}}。)X",
      R"X(ManualBlock = {title:≤60 字, category, start_local:"YYYY-MM-DDTHH:mm", end_local:同上, priority?:"high"|"mid"|"low", pinned?:boolean, notes?≤500, parallel_with?:string[]}。)X",
      R"X({"type":"patch","summary":"≤200 字","ops":[{"op":"...", ...}]})X",
      R"X({"type":"patch","summary":"清空当前计划","ops":[{"op":"clear_plan"}]})X"};

// The prompt must open with exactly this sentence, with nothing before it.
TEST(SystemPromptTest, BeginsWithWhoItIs) {
  EXPECT_TRUE(systemPrompt().starts_with("你是 Tarvo 的排程助手，一个可以自由对话的 agent。"));
}

TEST(SystemPromptTest, SectionsOpenLinesInOrder) {
  const std::string_view p = systemPrompt();
  size_t at = 0;
  for (std::string_view title : kTitles) {
    const size_t found = p.find("\r\n" + std::string(title), at);
    ASSERT_NE(found, std::string_view::npos) << title;
    // The next search starts after this title's CRLF and text, so a title that appears earlier
    // than its place in the list is not found and the test fails.
    at = found + 2 + title.size();
  }
}

TEST(SystemPromptTest, CarriesTheContractVerbatim) {
  // Each contract line has to appear somewhere in the prompt byte for byte, including its
  // full-width punctuation and dashes.
  for (std::string_view line : kContract) EXPECT_THAT(std::string(systemPrompt()), HasSubstr(line));
  // The period boundaries the engine uses for preferred periods.
  EXPECT_THAT(std::string(systemPrompt()),
              HasSubstr("morning 06:00–12:00，afternoon 12:00–18:00，evening 18:00–22:00，night 22:00–23:00"));
}

// A constraint type and the fragments its own line must contain.
struct PayloadShape {
  std::string_view type;
  std::vector<std::string_view> parts;
};

// Every constraint type has its own line with the fields and ranges the
// decoder accepts.
TEST(SystemPromptTest, StatesEveryConstraintPayload) {
  const std::vector<PayloadShape> shapes = {
      {"busy_window", {R"(weekday:0–6 或 date:"YYYY-MM-DD"（二选一）)", R"(end:"HH:mm"（晚于 start）)", "label?:≤30 字"}},
      {"active_window", {R"(start:"HH:mm", end:"HH:mm")", "weekdays?:[0–6]", "include_quiet:true"}},
      {"daily_cap", {"category", "max_minutes:30–960 整数", "不是 max_minutes_per_day"}},
      {"mutex",
       {R"(subjects:{kind:"category"|"task", values:[两个不同的字符串]})", R"(mode:"no_adjacent"|"no_same_day")",
        R"(strength?:"soft"|"hard")", "task_keys 或 scope"}},
      {"preferred_period",
       {"task_key 或 category（二选一）", R"(period:"morning"|"afternoon"|"evening"|"night", strength:"soft")",
        R"(start?:"HH:mm", end?:"HH:mm")"}},
      {"buffer", {"minutes:0–120 整数"}},
      {"fixed_block", {"title:≤60 字, category", R"(weekday:0–6 或 date:"YYYY-MM-DD"（二选一）)", "（晚于 start）"}},
      {"deadline", {R"(date:"YYYY-MM-DD", label:≤30 字)"}},
  };
  const std::string_view p = systemPrompt();
  for (const auto& shape : shapes) {
    // A payload line starts with CRLF, "- ", the type, a full-width colon and the opening
    // {type:"…"} of the payload.
    const std::string head = "\r\n- " + std::string(shape.type) + "：{type:\"" + std::string(shape.type) + "\"";
    const size_t at = p.find(head);
    ASSERT_NE(at, std::string_view::npos) << shape.type;
    // When no CRLF follows, find returns npos, and substr clamps the huge count to the end of the
    // prompt, so the last line still works.
    const std::string_view line = p.substr(at + 2, p.find("\r\n", at + 2) - at - 2);
    for (std::string_view part : shape.parts) EXPECT_THAT(std::string(line), HasSubstr(part)) << shape.type;
  }
}

TEST(SystemPromptTest, EndsEveryLineWithCRLF) {
  const std::string_view p = systemPrompt();
  size_t lines = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    // A CR must be followed by LF, and every LF must follow a CR; only the LFs are counted as
    // lines.
    if (p[i] == '\r') {
      ASSERT_TRUE(i + 1 < p.size() && p[i + 1] == '\n') << "lone CR at " << i;
    } else if (p[i] == '\n') {
      ASSERT_TRUE(i > 0 && p[i - 1] == '\r') << "lone LF at " << i;
      lines++;
    }
  }
  // Over 100 lines and no trailing newline, so the last line ends without CRLF.
  EXPECT_GT(lines, 100u);
  EXPECT_FALSE(p.ends_with("\n"));
}

TEST(SystemPromptTest, IsTheSameBytesOnEveryCall) {
  const std::string_view a = systemPrompt(), b = systemPrompt();
  // The same data pointer shows that both calls view one stored buffer.
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(a, b);
}

// The fenced json block after the last section.
std::string_view WorkedExample() {
  const std::string_view p = systemPrompt();
  const size_t section = p.find(kTitles.back());
  const std::string_view open = "```json\r\n";
  const size_t start = p.find(open, section);
  if (section == std::string_view::npos || start == std::string_view::npos) return {};
  const size_t end = p.find("\r\n```", start + open.size());
  if (end == std::string_view::npos) return {};
  return p.substr(start + open.size(), end - start - open.size());
}

// The example must decode as a constraint_set and follow the contract: keys are lowercase snake
// case of at most 24 bytes, sort_order matches the position, and notes are at most 150 UTF-16
// units.
TEST(SystemPromptTest, WorkedExampleIsAValidSevenDayConstraintSet) {
  const std::string_view json = WorkedExample();
  ASSERT_FALSE(json.empty());
  ASSERT_OK_AND_ASSIGN(const exampleSet set, jsjson::Decode<exampleSet>(json));

  EXPECT_EQ(set.type, "constraint_set");
  ASSERT_TRUE(set.plan_title.has_value());
  EXPECT_FALSE(set.plan_title->empty());
  EXPECT_FALSE(set.horizon_start.has_value());  // a copied date would pin every plan to it
  EXPECT_EQ(set.horizon_days, 7);
  ASSERT_TRUE(set.clarifications_needed.has_value());
  EXPECT_TRUE(set.clarifications_needed->empty());

  ASSERT_EQ(set.task_defs.size(), 4u);
  const auto& t = set.task_defs;
  for (size_t i = 0; i < t.size(); ++i) {
    SCOPED_TRACE(t[i].key);
    EXPECT_THAT(t[i].key, ::testing::MatchesRegex("[a-z0-9_]+"));
    EXPECT_LE(t[i].key.size(), 24u);
    EXPECT_EQ(t[i].category, "study");
    EXPECT_EQ(t[i].sort_order, static_cast<int64_t>(i));
    EXPECT_FALSE(t[i].title.empty());
    EXPECT_LE(utf16_length(t[i].notes), 150u);
  }
  // Two daily high tasks (the first preferring the morning, the second
  // splittable), one daily mid task, one high task five times a week.
  EXPECT_EQ(t[0].frequency.type, "daily");
  EXPECT_EQ(t[0].priority, "high");
  EXPECT_EQ(t[0].duration_min, 120);
  EXPECT_EQ(t[0].preferred_period, "morning");
  EXPECT_EQ(t[1].frequency.type, "daily");
  EXPECT_EQ(t[1].priority, "high");
  EXPECT_EQ(t[1].duration_min, 90);
  EXPECT_TRUE(t[1].splittable);
  EXPECT_EQ(t[2].frequency.type, "daily");
  EXPECT_EQ(t[2].priority, "mid");
  EXPECT_EQ(t[2].duration_min, 60);
  EXPECT_EQ(t[3].frequency.type, "per_week");
  EXPECT_EQ(t[3].frequency.count, 5);
  EXPECT_EQ(t[3].priority, "high");
  EXPECT_EQ(t[3].duration_min, 90);

  ASSERT_TRUE(set.constraints.has_value());
  const auto& c = *set.constraints;
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].type, "daily_cap");
  EXPECT_EQ(c[0].category, "study");
  EXPECT_EQ(c[0].max_minutes, 360);
  EXPECT_EQ(c[1].type, "busy_window");
  EXPECT_EQ(c[1].weekday, 3);
  EXPECT_TRUE(c[1].date.empty());
  EXPECT_EQ(c[1].start, "18:00");
  EXPECT_EQ(c[1].end, "22:00");
  ASSERT_TRUE(c[1].label.has_value());
  EXPECT_FALSE(c[1].label->empty());
  EXPECT_EQ(c[2].type, "mutex");
  ASSERT_TRUE(c[2].subjects.has_value());
  EXPECT_EQ(c[2].subjects->kind, "task");
  // The mutex names the first two tasks by key, so renaming a task in the example breaks this
  // check.
  EXPECT_THAT(c[2].subjects->values, ElementsAre(t[0].key, t[1].key));
  EXPECT_EQ(c[2].mode, "no_adjacent");
  EXPECT_EQ(c[2].strength, "soft");
  EXPECT_EQ(c[3].type, "preferred_period");
  // The preferred period is tied to the first task by its key and leaves category empty, as the
  // "one of the two" rule requires.
  EXPECT_EQ(c[3].task_key, t[0].key);
  EXPECT_TRUE(c[3].category.empty());
  EXPECT_EQ(c[3].period, "morning");
  EXPECT_EQ(c[3].strength, "soft");

  // The daily load fits under the cap on the day the weekly task also falls.
  int64_t daily = t[0].duration_min + t[1].duration_min + t[2].duration_min + t[3].duration_min;
  // 120 + 90 + 60 + 90 = 360, exactly the study cap of 360, on a day when the weekly task also
  // falls.
  EXPECT_LE(daily, c[0].max_minutes);
}

}  // namespace
}  // namespace tarvo::agent
