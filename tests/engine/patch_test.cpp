/*
 * Tests the JSON form of ApplyOp and the uuidOrEmpty filter. The op field decides whether value is
 * decoded, and into what: a task def, a constraint payload or a block. A patch keeps each of its
 * values as raw JSON text. Marshalling writes back the fields that were set, in a fixed order, and
 * leaves out the ones that were not.
 */
#include "engine/patch.h"

#include <gtest/gtest.h>

#include "engine/calendar.h"
#include "testing/result.h"

namespace tarvo::engine {
namespace {

// Decodes one op from JSON text. When decoding fails, the Result carries the error instead of an
// op.
Result<ApplyOp> DecodeOp(std::string_view json) { return jsjson::Decode<ApplyOp>(json); }

// Only the member matching the op is filled: task_def for add_task_def, block for add_block,
// payload for add_constraint. Key order in the input does not matter, since "value" may come
// before "op".
TEST(ApplyOpJson, ValueIsDecodedByOp) {
  ASSERT_OK_AND_ASSIGN(
      auto task,
      DecodeOp(R"({"value":{"key":"t1","duration_min":30,"frequency":{"type":"daily"}},"op":"add_task_def"})"));
  ASSERT_TRUE(task.task_def);
  EXPECT_EQ(task.task_def->key, "t1");
  EXPECT_EQ(task.task_def->duration_min, 30);
  // The other two members stay empty, so a caller can test which kind of value it got.
  EXPECT_FALSE(task.payload || task.block);

  ASSERT_OK_AND_ASSIGN(
      auto block,
      DecodeOp(R"({"op":"add_block","client_id":"c1","value":{"title":"会议","start_utc":"x","end_utc":"y"}})"));
  ASSERT_TRUE(block.block);
  EXPECT_EQ(block.block->title, "会议");
  EXPECT_EQ(block.client_id, "c1");

  // A constraint value keeps its text, unknown keys and key order included.
  const std::string in =
      R"({"op":"add_constraint","enabled":false,"value":{"type":"busy_window","weekday":0,"zz":[1, 2],"start":"09:00"}})";
  ASSERT_OK_AND_ASSIGN(auto c, DecodeOp(in));
  ASSERT_TRUE(c.payload);
  EXPECT_EQ(c.payload->weekday, 0);
  EXPECT_EQ(c.enabled, false);
  // The payload is written back from its original text, including the unknown key zz. Only
  // whitespace is dropped, so "[1, 2]" comes out as "[1,2]".
  EXPECT_EQ(jsjson::Marshal(c).value(),
            R"({"op":"add_constraint","enabled":false,"value":{"type":"busy_window","weekday":0,"zz":[1,2],"start":"09:00"}})");
}

// A value on an op that takes none is a plain decoding error, not ErrInvalidInput. An explicit
// null value counts as absent and is accepted.
TEST(ApplyOpJson, ValueOnAnOpThatTakesNone) {
  auto bad = DecodeOp(R"({"op":"update_block","id":"b1","value":{"title":"x"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(op "update_block" does not take a value)");
  EXPECT_FALSE(Is(bad.error(), ErrInvalidInput));

  ASSERT_OK_AND_ASSIGN(auto null_value, DecodeOp(R"({"op":"update_block","id":"b1","value":null})"));
  EXPECT_FALSE(null_value.block);

  // An adding op with no value decodes; applying it is what fails.
  ASSERT_OK_AND_ASSIGN(auto no_value, DecodeOp(R"({"op":"add_block","value":null})"));
  EXPECT_FALSE(no_value.block);
}

// Each malformed input fails with a message starting "json: ". The cases cover a wrong type inside
// a value or patch, bad syntax, a non-object top level, a wrong type for op itself, and truncated
// text.
TEST(ApplyOpJson, MalformedPartsAreDecoderErrors) {
  for (const char* in : {
           R"({"op":"add_task_def","value":{"duration_min":"long"}})",
           R"({"op":"add_constraint","value":[1]})",
           R"({"op":"add_block","value":{"pinned":"yes"}})",
           R"({"op":"update_plan","patch":[1]})",
           R"({"op":"update_plan","patch":{"title":}})",
           R"({"op":"move_block","recurrence_weekday":1.5})",
           R"({"op":"reschedule","keep_pinned":"true"})",
           R"({"op":1})",
           R"([{"op":"reschedule"}])",
           R"({"op":"reschedule")",
       }) {
    auto r = DecodeOp(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().text().rfind("json: ", 0), 0u) << in << " -> " << r.error().text();
  }
}

// Patch values are stored compacted, and null is kept as the text "null". So has() can tell a key
// set to null from a missing key. str() returns empty both for non-string values and for absent
// keys. Keys are matched case-sensitively.
TEST(ApplyOpJson, PatchKeepsRawValuesAndNull) {
  ASSERT_OK_AND_ASSIGN(
      auto op, DecodeOp(R"({"op":"update_block","id":"b1","patch":{"notes":null,"title":"新 标题","pinned":true,)"
                        R"("parallel_with":[ "a" , "b" ]},"allow_overlap":true})"));
  ASSERT_TRUE(op.patch);
  EXPECT_TRUE(op.patch->has("notes"));
  EXPECT_EQ(op.patch->values.at("notes"), "null");
  EXPECT_EQ(op.patch->values.at("parallel_with"), R"(["a","b"])");
  EXPECT_EQ(op.patch->str("title"), "新 标题");
  EXPECT_EQ(op.patch->str("pinned"), "");   // not a string
  EXPECT_EQ(op.patch->str("missing"), "");  // absent
  EXPECT_FALSE(op.patch->has("Title"));
  // Patch keys come out in byte order, after the plain fields and the value.
  EXPECT_EQ(jsjson::Marshal(op).value(),
            R"({"op":"update_block","id":"b1","allow_overlap":true,)"
            R"("patch":{"notes":null,"parallel_with":["a","b"],"pinned":true,"title":"新 标题"}})");

  // A null patch decodes to no patch at all and is left out when marshalled.
  auto no_patch = DecodeOp(R"({"op":"update_plan","patch":null})");
  ASSERT_TRUE(no_patch);
  EXPECT_FALSE(no_patch->patch);
  EXPECT_EQ(jsjson::Marshal(*no_patch).value(), R"({"op":"update_plan"})");
}

// Every plain field round-trips byte for byte, in this order. Values false and 0 are written back
// rather than dropped, which keeps a field set to false apart from an absent one. The bare op
// shows that absent fields vanish.
TEST(ApplyOpJson, FieldsRoundTripWithPointersKept) {
  const std::string in =
      R"({"op":"move_block","key":"k","id":"b1","client_id":"c","plan_id":"p","source":"user","enabled":false,)"
      R"("task_key":"t","date":"2025-03-01","title":"T","allow_overlap":true,"start_utc":"s","end_utc":"e",)"
      R"("origin":"manual","recurrence_weekday":0,"unavailable_date":"2025-03-02","scope":"all","keep_pinned":false})";
  ASSERT_OK_AND_ASSIGN(auto op, DecodeOp(in));
  EXPECT_EQ(jsjson::Marshal(op).value(), in);
  ApplyOp bare;
  bare.op = "clear_plan";
  EXPECT_EQ(jsjson::Marshal(bare).value(), R"({"op":"clear_plan"})");
}

// Only the hyphenated 8-4-4-4-12 hex form passes, in either letter case. Missing hyphens, a
// non-hex digit, braces or an extra digit all yield an empty string.
TEST(UuidOrEmpty, KeepsOnlyCanonicalUuids) {
  struct Case {
    const char* id;
    bool kept;
  } cases[] = {
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"123E4567-E89B-12D3-A456-426614174000", true},
      {"ai-c-0", false},
      {"eng-12", false},
      {"", false},
      {"123e4567e89b12d3a456426614174000", false},
      {"123e4567-e89b-12d3-a456-42661417400g", false},
      {"{123e4567-e89b-12d3-a456-426614174000}", false},
      {"123e4567-e89b-12d3-a456-4266141740000", false},
  };
  // A kept id comes back unchanged; any other id comes back empty.
  for (const auto& c : cases) EXPECT_EQ(uuidOrEmpty(c.id), c.kept ? c.id : "") << c.id;
}

}  // namespace
}  // namespace tarvo::engine
