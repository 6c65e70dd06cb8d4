/*
 * Table-driven tests of the agent's artifact decoding: decodeArtifact on constraint sets, question
 * cards and patches; decodeOp on single operations, including local-time conversion;
 * splitCalendarOps; instant and validSpan; and submissionRaw turning tool arguments into an
 * artifact. Most cases start from a valid constraint set built by SetJSON, change one member, and
 * check acceptance and the error kind. The fixed day and zone feed horizon defaulting and the
 * local-to-UTC conversions, so expected outputs depend on both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/internal/artifact.h"
#include "testing/result.h"

namespace tarvo::agent {
namespace {

// kToday is the day decodeArtifact counts from when a set has no horizon_start. kZone is the zone
// local times convert from: the expected outputs turn its 09:00 into 01:00Z.
constexpr std::string_view kToday = "2026-03-02";
constexpr std::string_view kZone = "Asia/Shanghai";

// Repeat("a", 3) gives "aaa". Limits are tested with it, counting copies of one character.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A valid constraint set with members replaced or (value "") removed.
std::string SetJSON(const std::vector<std::pair<std::string, std::string>>& changes = {}) {
  // The baseline passes every constraint-set rule, so a failing case is due to its own change
  // alone.
  RawObject obj = {
      {"type", {R"("constraint_set")"}},
      {"plan_title", {R"("考研数学")"}},
      {"horizon_start", {R"("2026-03-02")"}},
      {"task_defs", {R"([{"key":"math","title":"高数","category":"study","duration_min":60,"frequency":{"type":"daily"}}])"}},
      {"constraints", {"[]"}},
      {"clarifications_needed", {"[]"}},
  };
  for (const auto& [k, v] : changes) {
    // An empty value removes the member, which lets tests check required members. Any other value
    // is raw JSON text, so "null" and R"("")" are tested apart from removal.
    if (v.empty())
      obj.erase(k);
    else
      obj[k] = jsjson::Raw{v};
  }
  return internal::EncodeObject(obj);
}

// Appends members to a valid task definition before closing it. The duration_min cases (480
// accepted, 481 refused, though the base already has 60) show that a later duplicate member
// overrides the base.
std::string Task(std::string_view members) {
  return std::string(R"({"key":"math","title":"高数","category":"study","duration_min":60,"frequency":{"type":"daily"})") +
         std::string(members) + "}";
}

// std::get assumes a constraint-set payload, so this helper is only used on sets.
Result<constraintSet> DecodeSet(const std::string& json, std::string_view today = kToday) {
  auto a = decodeArtifact(json, today, kZone);
  if (!a) return Fail(a.error());
  return std::get<constraintSet>(a->payload);
}

TEST(ArtifactEnvelope, ConstraintSetRules) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> changes;
    bool ok;
  };
  // Thirty copies plus one give 31 task definitions, which the table expects to be refused.
  const std::string long_task_list = "[" + Repeat(Task("") + ",", 30) + Task("") + "]";
  // The table pins these rules: plan_title may be empty but not null or absent, and 60 wide
  // characters pass while 61 ASCII letters fail, so length is counted in characters, not bytes.
  // horizon_days runs from 1 to 365 and must be written as an integer, so "7.0", "1e2" and "7"
  // fail. An empty horizon_start means none. Forty-one buffers and three clarifications are too
  // many. Unknown members such as "extra" are allowed.
  const std::vector<Case> cases = {
      {{}, true},
      {{{"plan_title", "null"}}, false},
      {{{"plan_title", ""}}, false},
      {{{"plan_title", R"("")"}}, true},
      {{{"plan_title", "\"" + Repeat("划", 60) + "\""}}, true},
      {{{"plan_title", "\"" + Repeat("a", 61) + "\""}}, false},
      {{{"plan_title", "5"}}, false},
      {{{"horizon_start", R"("")"}}, true},
      {{{"horizon_start", R"("2026-02-30")"}}, false},
      {{{"horizon_start", R"("2026/03/02")"}}, false},
      {{{"horizon_days", "365"}}, true},
      {{{"horizon_days", "null"}}, false},
      {{{"horizon_days", "0"}}, false},
      {{{"horizon_days", "366"}}, false},
      {{{"horizon_days", "7.5"}}, false},
      {{{"horizon_days", "7.0"}}, false},
      {{{"horizon_days", "1e2"}}, false},
      {{{"horizon_days", R"("7")"}}, false},
      {{{"horizon_days", "99999999999999999999999"}}, false},
      {{{"task_defs", "[]"}}, false},
      {{{"task_defs", ""}}, false},
      {{{"task_defs", long_task_list}}, false},
      {{{"task_defs", "{}"}}, false},
      {{{"task_defs", "[null]"}}, false},
      {{{"constraints", ""}}, false},
      {{{"constraints", "null"}}, false},
      {{{"constraints", "[" + Repeat(R"({"type":"buffer","minutes":10},)", 40) + R"({"type":"buffer","minutes":10}])"}},
       false},
      {{{"constraints", R"([{"type":"nap"}])"}}, false},
      {{{"clarifications_needed", ""}}, false},
      {{{"clarifications_needed", R"(["a","b"])"}}, true},
      {{{"clarifications_needed", R"(["a","b","c"])"}}, false},
      {{{"clarifications_needed", "[\"" + Repeat("问", 201) + "\"]"}}, false},
      {{{"clarifications_needed", "[1]"}}, false},
      {{{"extra", R"({"anything":[1,2]})"}}, true},
  };
  for (const auto& c : cases) {
    const std::string json = SetJSON(c.changes);
    auto a = DecodeSet(json);
    EXPECT_EQ(a.has_value(), c.ok) << json;
    // The kind is checked only when decoding did fail, so a wrongly accepted case is reported
    // once, by the check above.
    if (!c.ok && !a) {
      EXPECT_TRUE(Is(a.error(), ErrArtifactFields)) << json;
    }
  }
}

// Member names match in any letter case ("Type", "PLAN_TITLE", "KEY"), an absent horizon_days
// becomes 7 and an absent priority becomes "mid".
TEST(ArtifactEnvelope, KeysMatchWithoutCaseAndHorizonDefaults) {
  ASSERT_OK_AND_ASSIGN(
      auto set,
      DecodeSet(R"({"Type":"constraint_set","PLAN_TITLE":"读书","Task_Defs":[{"KEY":"read","title":"读书","category":"reading","duration_min":30,"frequency":{"type":"per_week","count":3}}],"constraints":[],"clarifications_needed":[]})"));
  EXPECT_EQ(set.plan_title, "读书");
  EXPECT_EQ(set.horizon_days, 7);
  ASSERT_EQ(set.task_defs.size(), 1u);
  EXPECT_EQ(set.task_defs[0].priority, "mid");
  // An empty start is left out of the encoding.
  auto a = decodeArtifact(SetJSON({{"horizon_start", R"("")"}}), kToday, kZone);
  ASSERT_OK(a);
  // The encoding writes every default (horizon_days 7, priority "mid", splittable false,
  // sort_order 0) and has no horizon_start member at all.
  EXPECT_EQ(EncodePayload(*a),
            R"({"type":"constraint_set","plan_title":"考研数学","horizon_days":7,"task_defs":[{"key":"math","title":"高数","category":"study","duration_min":60,"frequency":{"type":"daily"},"priority":"mid","splittable":false,"sort_order":0}],"constraints":[],"clarifications_needed":[]})");
}

TEST(ArtifactEnvelope, DeadlineSetsTheHorizon) {
  // Builds constraints with a buffer, then a deadline on the given day, then a second deadline one
  // day after the set's start. The cases show that only the first deadline counts: with the
  // second, a same-day first deadline would give 2, not 1.
  auto deadline = [](std::string_view date) {
    return std::string(R"([{"type":"buffer","minutes":0},{"type":"deadline","date":")") + std::string(date) +
           R"(","label":"考试"},{"type":"deadline","date":"2026-03-03","label":"第二个"}])";
  };
  struct Case {
    std::vector<std::pair<std::string, std::string>> changes;
    std::string_view today;
    int64_t want;
  };
  // The horizon counts both ends: a deadline nine days after the start gives 10 and one on the
  // start gives 1. 400 days is capped at 365, and a deadline before the start leaves the horizon
  // as given. With an empty start the count runs from today: four days later, the same deadline is
  // five days away and gives 6. With no today either, the default of 7 stays.
  const std::vector<Case> cases = {
      {{}, kToday, 7},
      {{{"horizon_days", "14"}}, kToday, 14},
      {{{"constraints", deadline("2026-03-11")}}, kToday, 10},                             // 9 days after the start
      {{{"constraints", deadline("2026-03-02")}}, kToday, 1},                              // the start itself
      {{{"constraints", deadline("2027-04-06")}}, kToday, 365},                            // 400 days after
      {{{"constraints", deadline("2026-02-20")}, {"horizon_days", "14"}}, kToday, 14},     // before the start
      {{{"constraints", deadline("2026-03-11")}, {"horizon_start", R"("")"}}, "2026-03-06", 6},  // from today
      {{{"constraints", deadline("2026-03-11")}, {"horizon_start", R"("")"}}, "", 7},  // no day to count from
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(auto set, DecodeSet(SetJSON(c.changes), c.today));
    EXPECT_EQ(set.horizon_days, c.want) << SetJSON(c.changes);
  }
}

// Pins the task rules: priority may be "" but not an unknown word; per_week needs a count of at
// most 14, while "once" ignores count; keys are lower case and short; duration_min is a whole
// number from 5 to 480; notes are measured in UTF-16 units (500 wide characters pass, 251 emoji
// are 502 units and fail); weekdays are distinct integers 0 to 6 in an array; splittable is a
// boolean.
TEST(ArtifactEnvelope, TaskRules) {
  struct Case {
    std::string members;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"(,"priority":"")", true},
      {R"(,"priority":"high")", true},
      {R"(,"priority":"urgent")", false},
      {R"(,"frequency":{"type":"per_week","count":14})", true},
      {R"(,"frequency":{"type":"per_week","count":15})", false},
      {R"(,"frequency":{"type":"per_week"})", false},
      {R"(,"frequency":{"type":"once","count":99})", true},
      {R"(,"frequency":{"type":"weekly","count":2})", false},
      {R"(,"key":"Math")", false},
      {R"(,"key":"a_very_long_task_key_12345")", false},
      {R"(,"title":"")", false},
      {R"(,"category":"sleep")", false},
      {R"(,"duration_min":4)", false},
      {R"(,"duration_min":480)", true},
      {R"(,"duration_min":481)", false},
      {R"(,"duration_min":60.5)", false},
      {R"(,"notes":")" + Repeat("记", 500) + "\"", true},
      {R"(,"notes":")" + Repeat("😀", 251) + "\"", false},  // 502 UTF-16 units
      {R"(,"depends_on":["a","b","c","d","e","f","g","h","i"])", false},
      {R"(,"deadline":"2026-04-31")", false},
      {R"(,"earliest_start":"2026-04-30","deadline":"2026-05-01")", true},
      {R"(,"preferred_period":"night")", true},
      {R"(,"preferred_period":"dawn")", false},
      {R"(,"weekdays":[0,6])", true},
      {R"(,"weekdays":[1,1])", false},
      {R"(,"weekdays":[7])", false},
      {R"(,"weekdays":[-1])", false},
      {R"(,"weekdays":"1,2")", false},
      {R"(,"splittable":"yes")", false},
  };
  for (const auto& c : cases) {
    const std::string json = SetJSON({{"task_defs", "[" + Task(c.members) + "]"}});
    EXPECT_EQ(DecodeSet(json).has_value(), c.ok) << c.members;
  }
}

// Pins the constraint rules: busy_window needs exactly one of weekday and date, two-digit HH:MM
// times below 24:00 and start before end. active_window may wrap past midnight but not have equal
// ends, and its weekdays may be null but not []. A deadline needs a label, which may be empty but
// not null. mutex needs exactly two distinct task or category subjects, a known mode and strength
// "hard" or "soft". preferred_period takes one of task_key and category, no strength, and optional
// ordered times. Unknown types are refused.
TEST(ArtifactEnvelope, ConstraintRules) {
  struct Case {
    std::string payload;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"type":"busy_window","weekday":1,"start":"08:00","end":"12:00","label":"上课"})", true},
      {R"({"type":"busy_window","weekday":0,"start":"08:00","end":"12:00"})", true},
      {R"({"type":"busy_window","date":"2026-03-05","start":"08:00","end":"12:00"})", true},
      {R"({"type":"busy_window","weekday":1,"date":"2026-03-05","start":"08:00","end":"12:00"})", false},
      {R"({"type":"busy_window","start":"08:00","end":"12:00"})", false},
      {R"({"type":"busy_window","weekday":7,"start":"08:00","end":"12:00"})", false},
      {R"({"type":"busy_window","weekday":1,"start":"12:00","end":"08:00"})", false},
      {R"({"type":"busy_window","weekday":1,"start":"8:00","end":"12:00"})", false},
      {R"({"type":"busy_window","weekday":1,"start":"08:00","end":"24:00"})", false},
      {R"({"type":"busy_window","weekday":1,"start":"08:00","end":"12:00","label":")" + Repeat("课", 31) + "\"}", false},
      {R"({"type":"fixed_block","weekday":3,"start":"19:00","end":"20:00","title":"","category":"fitness"})", true},
      {R"({"type":"fixed_block","weekday":3,"start":"19:00","end":"20:00","title":"游泳"})", false},
      {R"({"type":"active_window","start":"07:00","end":"23:00"})", true},
      {R"({"type":"active_window","weekdays":null,"start":"07:00","end":"23:00"})", true},
      {R"({"type":"active_window","weekdays":[],"start":"07:00","end":"23:00"})", false},
      {R"({"type":"active_window","weekdays":[1,2],"start":"22:00","end":"06:00"})", true},
      {R"({"type":"active_window","weekdays":[1,9],"start":"07:00","end":"23:00"})", false},
      {R"({"type":"active_window","start":"07:00","end":"07:00"})", false},
      {R"({"type":"daily_cap","category":"work","max_minutes":30})", true},
      {R"({"type":"daily_cap","category":"work","max_minutes":961})", false},
      {R"({"type":"daily_cap","category":"job","max_minutes":60})", false},
      {R"({"type":"buffer","minutes":0})", true},
      {R"({"type":"buffer","minutes":121})", false},
      {R"({"type":"deadline","date":"2026-06-01","label":""})", true},
      {R"({"type":"deadline","date":"2026-06-01"})", false},
      {R"({"type":"deadline","date":"2026-06-01","label":null})", false},
      {R"({"type":"mutex","subjects":{"kind":"task","values":["a","b"]},"mode":"no_same_day","strength":"hard"})", true},
      {R"({"type":"mutex","subjects":{"kind":"category","values":["work","rest"]},"mode":"no_adjacent"})", true},
      {R"({"type":"mutex","subjects":{"kind":"task","values":["a","a"]},"mode":"no_same_day"})", false},
      {R"({"type":"mutex","subjects":{"kind":"task","values":["a","b","c"]},"mode":"no_same_day"})", false},
      {R"({"type":"mutex","subjects":{"kind":"block","values":["a","b"]},"mode":"no_same_day"})", false},
      {R"({"type":"mutex","mode":"no_same_day"})", false},
      {R"({"type":"mutex","subjects":{"kind":"task","values":["a","b"]},"mode":"apart"})", false},
      {R"({"type":"mutex","subjects":{"kind":"task","values":["a","b"]},"mode":"no_same_day","strength":"firm"})", false},
      {R"({"type":"preferred_period","task_key":"math","period":"morning"})", true},
      {R"({"type":"preferred_period","task_key":"math","period":"morning","strength":"hard"})", false},
      {R"({"type":"preferred_period","category":"study","task_key":"math","period":"morning"})", false},
      {R"({"type":"preferred_period","period":"morning"})", false},
      {R"({"type":"preferred_period","category":"nap","period":"morning"})", false},
      {R"({"type":"preferred_period","category":"study","period":"noon"})", false},
      {R"({"type":"preferred_period","category":"study","period":"evening","start":"19:00"})", true},
      {R"({"type":"preferred_period","category":"study","period":"evening","start":"21:00","end":"19:00"})", false},
      {R"({"type":"preferred_period","category":"study","period":"evening","end":"7pm"})", false},
      {R"({"type":"sleep_window","start":"23:00","end":"07:00"})", false},
  };
  for (const auto& c : cases) {
    const std::string json = SetJSON({{"constraints", "[" + c.payload + "]"}});
    EXPECT_EQ(DecodeSet(json).has_value(), c.ok) << c.payload;
  }
}

// The first constraint's encoding keeps the unknown member "x" and the original member order. The
// mutex, which had no strength, comes back with "strength":"soft" added at the end.
TEST(ArtifactEnvelope, ConstraintsKeepTheirTextUnlessGivenADefault) {
  ASSERT_OK_AND_ASSIGN(
      auto set, DecodeSet(SetJSON({{"constraints",
                                    R"([{"type":"busy_window","x":1,"weekday":0,"start":"08:00","end":"09:00"},)"
                                    R"({"type":"mutex","subjects":{"kind":"task","values":["a","b"]},"mode":"no_same_day"}])"}})));
  ASSERT_EQ(set.constraints.size(), 2u);
  EXPECT_EQ(jsjson::Marshal(set.constraints[0]).value(),
            R"({"type":"busy_window","x":1,"weekday":0,"start":"08:00","end":"09:00"})");
  EXPECT_EQ(jsjson::Marshal(set.constraints[1]).value(),
            R"({"type":"mutex","subjects":{"kind":"task","values":["a","b"]},"mode":"no_same_day","strength":"soft"})");
}

// Pins the question-card rules: one to three questions with non-empty text of at most 140
// characters; options absent or null, or else two to four non-empty strings; a title of at most 40
// characters. Every refusal must be ErrArtifactFields.
TEST(ArtifactEnvelope, QuestionCardRules) {
  struct Case {
    std::string json;
    bool ok;
  };
  const std::string q = R"({"text":"每天几点起床？","options":["6点","7点"]})";
  const std::vector<Case> cases = {
      {R"({"type":"question_card","questions":[)" + q + "]}", true},
      {R"({"type":"question_card","title":"","questions":[{"text":"还有别的安排吗？"}]})", true},
      {R"({"type":"question_card","questions":[{"text":"还有别的安排吗？","options":null}]})", true},
      {R"({"type":"question_card","questions":[)" + q + "," + q + "," + q + "]}", true},
      {R"({"type":"question_card","questions":[)" + q + "," + q + "," + q + "," + q + "]}", false},
      {R"({"type":"question_card","questions":[]})", false},
      {R"({"type":"question_card"})", false},
      {R"({"type":"question_card","questions":[{"text":"几点？","options":["6点"]}]})", false},
      {R"({"type":"question_card","questions":[{"text":"几点？","options":[]}]})", false},
      {R"({"type":"question_card","questions":[{"text":"几点？","options":["a","b","c","d","e"]}]})", false},
      {R"({"type":"question_card","questions":[{"text":"几点？","options":["a",""]}]})", false},
      {R"({"type":"question_card","questions":[{"text":"几点？","options":["a",null]}]})", false},
      {R"({"type":"question_card","questions":[{"text":""}]})", false},
      {R"({"type":"question_card","questions":[{"text":")" + Repeat("问", 141) + R"("}]})", false},
      {R"({"type":"question_card","title":")" + Repeat("题", 41) + R"(","questions":[)" + q + "]}", false},
  };
  for (const auto& c : cases) {
    auto a = decodeArtifact(c.json, kToday, kZone);
    EXPECT_EQ(a.has_value(), c.ok) << c.json;
    if (!a) {
      EXPECT_TRUE(Is(a.error(), ErrArtifactFields)) << c.json;
    }
  }
  ASSERT_OK_AND_ASSIGN(
      auto a, decodeArtifact(R"({"type":"question_card","questions":[{"text":"还有吗？","options":null},)" + q + "]}",
                             kToday, kZone));
  EXPECT_EQ(a.kind, kQuestionCard);
  // Null options are left out of the encoding rather than written as null or [].
  EXPECT_EQ(EncodePayload(a),
            R"({"type":"question_card","questions":[{"text":"还有吗？"},{"text":"每天几点起床？","options":["6点","7点"]}]})");
}

// An envelope failure (summary missing while ops is not empty, a null summary, ops missing or not
// an array, more than 30 ops, a wrong or missing type, a non-object, truncated JSON) is
// ErrArtifactFields. A bad operation inside a valid envelope is ErrOpFields. Summary may be left
// out only when ops is empty.
TEST(ArtifactEnvelope, PatchRules) {
  const std::string op = R"({"op":"remove_block","id":"b1"})";
  struct Case {
    std::string json;
    const Error* err;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {R"({"type":"patch","summary":"删掉","ops":[)" + op + "]}", nullptr},
      {R"({"type":"patch","summary":"","ops":[)" + op + "]}", nullptr},
      {R"({"type":"patch","ops":[]})", nullptr},
      {R"({"type":"patch","ops":[)" + op + "]}", &ErrArtifactFields},
      {R"({"type":"patch","summary":null,"ops":[)" + op + "]}", &ErrArtifactFields},
      {R"({"type":"patch","summary":"x"})", &ErrArtifactFields},
      {R"({"type":"patch","summary":"x","ops":null})", &ErrArtifactFields},
      {R"({"type":"patch","summary":"x","ops":{}})", &ErrArtifactFields},
      {R"({"type":"patch","summary":")" + Repeat("改", 201) + R"(","ops":[]})", &ErrArtifactFields},
      {R"({"type":"patch","summary":"x","ops":[)" + Repeat(op + ",", 30) + op + "]}", &ErrArtifactFields},
      {R"({"type":"patch","summary":"x","ops":[)" + Repeat(op + ",", 29) + op + "]}", nullptr},
      {R"({"type":"patch","summary":"x","ops":[{"op":"remove_block"}]})", &ErrOpFields},
      {R"({"type":"patch","summary":"x","ops":[null]})", &ErrOpFields},
      {R"({"type":"patch","summary":"x","ops":[[]]})", &ErrOpFields},
      {R"({"type":"plan","summary":"x","ops":[]})", &ErrArtifactFields},
      {R"({"summary":"x","ops":[]})", &ErrArtifactFields},
      {R"({"type":7})", &ErrArtifactFields},
      {R"(["patch"])", &ErrArtifactFields},
      {"null", &ErrArtifactFields},
      {R"({"type":"patch",)", &ErrArtifactFields},
  };
  for (const auto& c : cases) {
    auto a = decodeArtifact(c.json, kToday, kZone);
    if (!c.err) {
      EXPECT_OK(a) << c.json;
    } else {
      ASSERT_FALSE(a) << c.json;
      EXPECT_TRUE(Is(a.error(), *c.err)) << c.json << " gave " << a.error().text();
    }
  }
  ASSERT_OK_AND_ASSIGN(auto empty, decodeArtifact(R"({"type":"patch","ops":[]})", kToday, kZone));
  // The summary left out of the input is written back as "".
  EXPECT_EQ(EncodePayload(empty), R"({"type":"patch","summary":"","ops":[]})");
}

// 50,000 nested arrays sit in a member every decoder would otherwise ignore. Each entry point must
// refuse them with its own error kind, so depth is checked over the whole text, not only over
// members that are used.
TEST(ArtifactEnvelope, DeepNestingIsRefusedBeforeItIsRead) {
  // 100,000 bytes of brackets, far deeper than any real artifact.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  const std::string in_object = R"({"type":"patch","summary":"x","ops":[],"x":)" + deep + "}";
  auto a = decodeArtifact(in_object, kToday, kZone);
  ASSERT_FALSE(a);
  EXPECT_TRUE(Is(a.error(), ErrArtifactFields));
  engine::ApplyOp op;
  auto st = decodeOp(R"({"op":"clear_plan","x":)" + deep + "}", kZone, op);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrOpFields));
  auto raw = submissionRaw("propose_patch", R"({"x":)" + deep + "}");
  ASSERT_FALSE(raw);
  EXPECT_TRUE(Is(raw.error(), ErrArgsNotObject));
  // Brackets inside strings do not count.
  EXPECT_OK(submissionRaw("propose_patch", R"({"x":")" + deep + R"("})"));
}

// Other tests compare against these exact texts (Op's results and submissionRaw's error results),
// so they are pinned here once.
TEST(ArtifactEnvelope, ErrorTexts) {
  EXPECT_EQ(ErrNoArtifact.text(), "没有有效产物");
  EXPECT_EQ(ErrArtifactTruncated.text(), "产物被截断");
  EXPECT_EQ(ErrArtifactFields.text(), "产物字段无效");
  EXPECT_EQ(ErrOpFields.text(), "操作字段无效");
  EXPECT_EQ(ErrArgsNotObject.text(), "参数不是合法 JSON 对象");
}

// decodeOp on one operation; the error or the operation's encoding.
std::string Op(std::string_view json, std::string_view zone = kZone) {
  engine::ApplyOp op;
  if (Status st = decodeOp(json, zone, op); !st) return st.error().text();
  return jsjson::Marshal(op).value();
}

// A well-formed UUID. The cases show that plan_id and client_id on plan-level operations must have
// this shape ("my-plan" and "ai-c-1" are refused).
constexpr std::string_view kUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(ArtifactOps, Rules) {
  // The value object is left open so that a case can add members that override the base before
  // closing it with "}}".
  const std::string block =
      R"("value":{"title":"体检","category":"life","start_utc":"2026-03-03T01:00:00Z","end_utc":"2026-03-03T02:00:00Z")";
  const std::string task = R"({"key":"run","title":"跑步","category":"fitness","duration_min":30,"frequency":{"type":"daily"}})";
  struct Case {
    std::string json;
    bool ok;
  };
  // Among the rules pinned: instants must be UTC with 'Z' ("+08:00" fails) and end strictly after
  // start, fractional seconds included. A patch may not set required members to null, and "value"
  // may not appear beside "patch". Constraint payloads follow the constraint rules. reschedule
  // needs keep_pinned true and scope "all" or the default. add_constraint's source may be
  // "template" but not "model". "type" stands in for a missing "op".
  const std::vector<Case> cases = {
      {R"({"op":"add_block",)" + block + "}}", true},
      {R"({"op":"add_block",)" + block + R"(,"priority":"top"}})", false},
      {R"({"op":"add_block",)" + block + R"(,"title":""}})", false},
      {R"({"op":"add_block",)" + block + R"(,"category":"misc"}})", false},
      {R"({"op":"add_block",)" + block + R"(,"end_utc":"2026-03-03T01:00:00Z"}})", false},
      {R"({"op":"add_block",)" + block + R"(,"end_utc":"2026-03-03T10:00:00+08:00"}})", false},
      {R"({"op":"add_block",)" + block + R"(,"parallel_with":["a","b","c","d","e","f","g","h","i","j","k"]}})", false},
      {R"({"op":"add_block"})", false},
      {R"({"op":"add_block","value":null})", false},
      {R"({"op":"move_block","id":"b1","start_utc":"2026-03-03T01:00:00Z","end_utc":"2026-03-03T02:00:00.000Z"})", true},
      {R"({"op":"move_block","id":"b1","start_utc":"2026-03-03T09:00:00+08:00","end_utc":"2026-03-03T02:00:00Z"})",
       false},
      {R"({"op":"move_block","id":"b1","start_utc":"2026-03-03T00:59:59.5Z","end_utc":"2026-03-03T01:00:00Z"})", true},
      {R"({"op":"move_block","id":"b1","start_utc":"2026-02-30T01:00:00Z","end_utc":"2026-03-03T02:00:00Z"})", false},
      {R"({"op":"move_block","start_utc":"2026-03-03T01:00:00Z","end_utc":"2026-03-03T02:00:00Z"})", false},
      {R"({"op":"update_block","id":"b1","patch":{"pinned":true}})", true},
      {R"({"op":"update_block","id":"b1","patch":{"title":null}})", false},
      {R"({"op":"update_block","id":"b1","patch":{"title":5}})", false},
      {R"({"op":"update_block","id":"b1","patch":{"category":"life","priority":"low","notes":""}})", true},
      {R"({"op":"update_block","id":"b1","patch":{"start_utc":"2026-03-03T09:00:00+08:00"}})", false},
      {R"({"op":"update_block","id":"b1"})", false},
      {R"({"op":"update_block","id":"b1","patch":{},"value":{}})", false},
      {R"({"op":"remove_block","id":"b1","plan_id":"calendar"})", true},
      {R"({"op":"remove_block","id":""})", false},
      {R"({"op":"add_task_def","value":)" + task + "}", true},
      {R"({"op":"add_task_def","value":{"key":"run"}})", false},
      {R"({"op":"update_task_def","key":"run","patch":{"duration_min":45}})", true},
      {R"({"op":"update_task_def","key":"run","patch":{"duration_min":"45"}})", false},
      {R"({"op":"update_task_def","key":"run","patch":{"duration_min":500}})", false},
      {R"({"op":"update_task_def","key":"run","patch":{"title":null}})", false},
      {R"({"op":"update_task_def","key":"run","patch":{"notes":null}})", true},
      {R"({"op":"update_task_def","patch":{"duration_min":45}})", false},
      {R"({"op":"remove_task_def","key":"run"})", true},
      {R"({"op":"remove_task_def"})", false},
      {R"({"op":"add_constraint","value":{"type":"buffer","minutes":15}})", true},
      {R"({"op":"add_constraint","source":"model","value":{"type":"buffer","minutes":15}})", false},
      {R"({"op":"add_constraint","source":"template","value":{"type":"buffer","minutes":15}})", true},
      {R"({"op":"add_constraint","value":{"type":"buffer","minutes":150}})", false},
      {R"({"op":"update_constraint","id":"c1","patch":{"enabled":false}})", true},
      {R"({"op":"update_constraint","id":"c1","patch":{"payload":{"type":"buffer","minutes":150}}})", false},
      {R"({"op":"update_constraint","id":"c1","patch":{"payload":null}})", false},
      {R"({"op":"remove_constraint","id":"c1"})", true},
      {R"({"op":"update_plan","patch":{"title":"新名字"}})", true},
      {R"({"op":"update_plan","patch":{"status":"active"}})", false},
      {R"({"op":"update_plan","patch":{"title":""}})", false},
      {R"({"op":"update_plan","patch":{"horizon_start":"2026-3-1"}})", false},
      {R"({"op":"update_plan","patch":{"horizon_days":366}})", false},
      {R"({"op":"update_plan","patch":{"horizon_days":null}})", false},
      {R"({"op":"update_plan","patch":{"horizon_days":30,"timezone":"Europe/Berlin"}})", true},
      {R"({"op":"update_plan","patch":{"timezone":""}})", false},
      {R"({"op":"update_plan"})", false},
      {R"({"op":"reschedule","keep_pinned":true})", true},
      {R"({"op":"reschedule","keep_pinned":true,"scope":"all"})", true},
      {R"({"op":"reschedule","keep_pinned":true,"scope":"some"})", false},
      {R"({"op":"reschedule"})", false},
      {R"({"op":"reschedule","keep_pinned":false})", false},
      {R"({"op":"reschedule","keep_pinned":"true"})", false},
      {R"({"op":"clear_plan"})", true},
      {R"({"op":"delete_plan","plan_id":")" + std::string(kUUID) + R"("})", true},
      {R"({"op":"clear_plan","plan_id":"my-plan"})", false},
      {R"({"op":"clear_plan","client_id":"ai-c-1"})", false},
      {R"({"op":"clear_plan","client_id":")" + std::string(kUUID) + R"("})", true},
      {R"({"op":"rename_plan"})", false},
      {R"({"type":"remove_block","id":"b1"})", true},
      {R"({"id":"b1"})", false},
      {R"({"op":5,"id":"b1"})", false},
      {"null", false},
      {"[]", false},
      {R"({"op":"remove_block","id":"b1")", false},
  };
  // An accepted case only has to avoid the ErrOpFields text; a refused one must produce exactly
  // that text.
  for (const auto& c : cases) {
    const std::string got = Op(c.json);
    if (c.ok)
      EXPECT_NE(got, ErrOpFields.text()) << c.json;
    else
      EXPECT_EQ(got, ErrOpFields.text()) << c.json;
  }
}

TEST(ArtifactOps, DefaultsAreFilledAndWritten) {
  // "type" is written back as "op", and scope defaults to "affected_only". add_block values gain
  // priority "mid" and pinned false.
  EXPECT_EQ(Op(R"({"type":"reschedule","keep_pinned":true})"),
            R"({"op":"reschedule","scope":"affected_only","keep_pinned":true})");
  EXPECT_EQ(
      Op(R"({"op":"add_block","value":{"title":"体检","category":"life","start_utc":"2026-03-03T01:00:00Z","end_utc":"2026-03-03T02:00:00Z"}})"),
      R"({"op":"add_block","value":{"title":"体检","category":"life","start_utc":"2026-03-03T01:00:00Z","end_utc":"2026-03-03T02:00:00Z","priority":"mid","pinned":false}})");
  // A constraint payload in a patch comes back normalised.
  EXPECT_EQ(
      Op(R"({"op":"update_constraint","id":"c1","patch":{"payload":{"type":"mutex","subjects":{"kind":"task","values":["a","b"]},"mode":"no_adjacent"}}})"),
      R"({"op":"update_constraint","id":"c1","patch":{"payload":{"type":"mutex","subjects":{"kind":"task","values":["a","b"]},"mode":"no_adjacent","strength":"soft"}}})");
}

TEST(ArtifactOps, LocalTimesBecomeInstants) {
  struct Case {
    std::string json;
    std::string_view zone;
    std::string want;  // the operation's encoding, or the error
  };
  // Local times in kZone lose eight hours. They convert to the minute, so the ":15" seconds
  // vanish, and the result is written with milliseconds. Space and 'T' separators both work. Both
  // ends must convert. When they do not, the operation is judged on its instants alone: refused
  // without them, kept unchanged with valid ones.
  const std::vector<Case> cases = {
      {R"({"op":"move_block","id":"b1","start_local":"2026-03-02 09:00","end_local":"2026-03-02T10:30:15"})", kZone,
       R"({"op":"move_block","id":"b1","start_utc":"2026-03-02T01:00:00.000Z","end_utc":"2026-03-02T02:30:00.000Z"})"},
      // Given instants are replaced.
      {R"({"op":"move_block","id":"b1","start_utc":"2020-01-01T00:00:00Z","start_local":"2026-03-02 09:00","end_local":"2026-03-02 10:00"})",
       kZone,
       R"({"op":"move_block","id":"b1","start_utc":"2026-03-02T01:00:00.000Z","end_utc":"2026-03-02T02:00:00.000Z"})"},
      // Berlin moves to summer time on 29 March 2026: 09:00 is 08:00Z before, 07:00Z after.
      {R"({"op":"move_block","id":"b1","start_local":"2026-03-28 09:00","end_local":"2026-03-29 09:00"})",
       "Europe/Berlin",
       R"({"op":"move_block","id":"b1","start_utc":"2026-03-28T08:00:00.000Z","end_utc":"2026-03-29T07:00:00.000Z"})"},
      {R"({"op":"move_block","id":"b1","start_local":"2026-03-02 09:00"})", kZone, "操作字段无效"},
      {R"({"op":"move_block","id":"b1","start_local":"2026-02-30 09:00","end_local":"2026-03-02 10:00"})", kZone,
       "操作字段无效"},
      {R"({"op":"move_block","id":"b1","start_local":"2026-03-02 24:00","end_local":"2026-03-02 10:00"})", kZone,
       "操作字段无效"},
      {R"({"op":"move_block","id":"b1","start_local":"2026-03-02 09:00","end_local":"2026-03-02 10:00"})", "Mars/Base",
       "操作字段无效"},
      // A local time that does not convert leaves the given instants alone.
      {R"({"op":"move_block","id":"b1","start_utc":"2026-03-02T01:00:00Z","end_utc":"2026-03-02T02:00:00Z","start_local":"9点"})",
       kZone,
       R"({"op":"move_block","id":"b1","start_utc":"2026-03-02T01:00:00Z","end_utc":"2026-03-02T02:00:00Z"})"},
      {R"({"op":"add_block","value":{"title":"复诊","category":"life","start_local":"2026-03-05T14:00","end_local":"2026-03-05T15:00"}})",
       kZone,
       R"({"op":"add_block","value":{"title":"复诊","category":"life","start_utc":"2026-03-05T06:00:00.000Z","end_utc":"2026-03-05T07:00:00.000Z","priority":"mid","pinned":false}})"},
      {R"({"op":"update_block","id":"b1","patch":{"start_local":"2026-03-05 14:00","end_local":"2026-03-05 15:00"}})",
       kZone,
       R"({"op":"update_block","id":"b1","patch":{"end_utc":"2026-03-05T07:00:00.000Z","start_utc":"2026-03-05T06:00:00.000Z"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Op(c.json, c.zone), c.want) << c.json;
}

TEST(ArtifactOps, NormalizeTimesLeavesAnObjectItCannotConvert) {
  // A valid start_local paired with a null end_local cannot be converted. The whole object must
  // stay as it was: locals kept and no instants added.
  RawObject obj = {{"start_local", {R"("2026-03-02 09:00")"}}, {"end_local", {"null"}}, {"x", {"1"}}};
  const RawObject before = obj;
  normalizeTimes(obj, kZone);
  EXPECT_EQ(obj, before);
}

TEST(ArtifactOps, SplitCalendarOps) {
  // Builds an operation with only its name, id and plan_id set, the fields splitCalendarOps routes
  // by.
  auto op = [](std::string_view name, std::string_view id, std::string_view plan_id) {
    engine::ApplyOp o;
    o.op = name;
    o.id = id;
    o.plan_id = plan_id;
    return o;
  };
  engine::Block shared;
  shared.id = "s1";
  const std::vector<engine::ApplyOp> ops = {
      op("remove_block", "s1", ""),                  // a shared block's id: calendar
      op("add_task_def", "", "calendar"),            // dropped
      op("move_block", "b7", std::string(kUUID)),    // plan
      op("update_block", "b9", "calendar"),          // calendar
      op("remove_constraint", "s1", ""),             // not a block op: plan
      op("remove_block", "b8", ""),                  // unknown id: plan
  };
  // Block operations go to the calendar when their plan_id is "calendar" or their id names a
  // shared block, and are given plan_id "calendar" there. Non-block operations marked "calendar"
  // are dropped. All other operations go to the plan, in order.
  const CalendarSplit split = splitCalendarOps(ops, {shared});
  EXPECT_TRUE(split.misplaced);
  ASSERT_EQ(split.calendar.size(), 2u);
  EXPECT_EQ(split.calendar[0].id, "s1");
  EXPECT_EQ(split.calendar[0].plan_id, "calendar");
  EXPECT_EQ(split.calendar[1].id, "b9");
  ASSERT_EQ(split.plan.size(), 3u);
  EXPECT_EQ(split.plan[0].id, "b7");
  EXPECT_EQ(split.plan[1].op, "remove_constraint");
  EXPECT_EQ(split.plan[2].id, "b8");

  // A shared-block operation routed by its id alone does not set misplaced.
  EXPECT_FALSE(splitCalendarOps({op("remove_block", "s1", "")}, {shared}).misplaced);
}

// instant accepts only 'T'-separated UTC with a 'Z' and one to nine fraction digits after a '.'.
// The date must exist (no February 29 in a non-leap year), hours must be below 24 and seconds
// below 60. validSpan compares instants, not text: ".000Z" equals the plain form, so that span is
// refused as empty.
TEST(ArtifactInstant, Forms) {
  EXPECT_TRUE(instant("2026-03-02T01:00:00Z"));
  EXPECT_TRUE(instant("2026-03-02T01:00:00.123456789Z"));
  EXPECT_FALSE(instant("2026-03-02T09:00:00+08:00"));
  EXPECT_FALSE(instant("2026-03-02T01:00:00"));
  EXPECT_FALSE(instant("2026-03-02 01:00:00Z"));
  EXPECT_FALSE(instant("2026-03-02T25:00:00Z"));
  EXPECT_FALSE(instant("2026-03-02T01:00:60Z"));
  EXPECT_FALSE(instant("2025-02-29T01:00:00Z"));
  EXPECT_FALSE(instant("2026-03-02T01:00:00.Z"));
  EXPECT_TRUE(validSpan("2026-03-02T01:00:00Z", "2026-03-02T01:00:00.001Z"));
  EXPECT_FALSE(validSpan("2026-03-02T01:00:00.001Z", "2026-03-02T01:00:00Z"));
  EXPECT_FALSE(validSpan("2026-03-02T01:00:00Z", "2026-03-02T01:00:00.000Z"));
}

TEST(ArtifactSubmission, ToolArgumentsBecomeAnArtifact) {
  struct Case {
    std::string_view tool;
    std::string_view args;
    std::string want;
  };
  // The tool name sets "type" (submit_plan to constraint_set even over a given "patch",
  // propose_patch to patch, ask_questions to question_card). Other tools get a type from their
  // members. Missing or null arrays become []. The output's members come back sorted by name.
  // Nothing else is checked here: an empty task_defs passes. Arguments that are not a JSON object,
  // including a JSON string holding one, give the error text.
  const std::vector<Case> cases = {
      {"submit_plan", R"({"type":"patch","plan_title":"x","task_defs":[]})",
       R"({"clarifications_needed":[],"constraints":[],"plan_title":"x","task_defs":[],"type":"constraint_set"})"},
      {"submit_plan", R"({"constraints":null,"clarifications_needed":["a"]})",
       R"({"clarifications_needed":["a"],"constraints":[],"type":"constraint_set"})"},
      {"propose_patch", R"({"summary":"s"})", R"({"ops":[],"summary":"s","type":"patch"})"},
      {"propose_patch", R"({"summary":"s","ops":null})", R"({"ops":[],"summary":"s","type":"patch"})"},
      {"ask_questions", R"({"questions":[{"text":"几点？"}]})",
       R"({"questions":[{"text":"几点？"}],"type":"question_card"})"},
      {"other_tool", R"({"ops":[]})", R"({"ops":[],"type":"patch"})"},
      {"other_tool", R"({"plan_title":"x"})",
       R"({"clarifications_needed":[],"constraints":[],"plan_title":"x","type":"constraint_set"})"},
      {"submit_plan", "null", "参数不是合法 JSON 对象"},
      {"submit_plan", "", "参数不是合法 JSON 对象"},
      {"submit_plan", "[1]", "参数不是合法 JSON 对象"},
      {"submit_plan", R"({"plan_title":"x")", "参数不是合法 JSON 对象"},
      {"submit_plan", R"("{\"plan_title\":\"x\"}")", "参数不是合法 JSON 对象"},
  };
  for (const auto& c : cases) {
    auto got = submissionRaw(c.tool, c.args);
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.tool << " " << c.args;
  }
  // Text that is not JSON at all must carry the ErrArgsNotObject kind itself, not merely its text.
  auto bad = submissionRaw("submit_plan", "nope");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrArgsNotObject));
}

}  // namespace
}  // namespace tarvo::agent
