/*
 * Tests how engine types read and write JSON through jsjson. A decoded ConstraintPayload keeps its
 * input text and writes that text back in compact form until the kept text is cleared. Payloads
 * built in code write their known fields in a fixed order, and whether zero minutes are written
 * depends on the payload type. Other tests check that labelOr tells an absent label from an empty
 * one, that decode errors name the nested field path, and that Block, ManualBlock and PlanState
 * write empty or zero values as shown.
 */
#include "engine/types.h"

#include <gtest/gtest.h>

#include "jsjson/codec.h"

namespace tarvo::engine {
namespace {

TEST(ConstraintPayload, DecodedPayloadReencodesAsItCame) {
  // The spaces around the object, after commas and inside the array, and the unknown key x_note,
  // all test what the kept text preserves.
  const std::string in =
      R"(  {"type":"busy_window", "weekday":0, "start":"09:00","end":"10:00","x_note":{"k":[1, 2]},"label":"课"} )";
  auto p = jsjson::Decode<ConstraintPayload>(in).value();
  ASSERT_TRUE(p.weekday.has_value());
  EXPECT_EQ(*p.weekday, 0);
  EXPECT_EQ(p.start, "09:00");
  EXPECT_EQ(p.labelOr("既有安排"), "课");
  const std::string compact =
      R"({"type":"busy_window","weekday":0,"start":"09:00","end":"10:00","x_note":{"k":[1,2]},"label":"课"})";
  // The spaces are gone, but the key order and the unknown x_note object survive, so Marshal is
  // echoing the kept raw text and not rebuilding the object from its fields.
  EXPECT_EQ(jsjson::Marshal(p).value(), compact);

  // Field edits do not show until the kept text is dropped.
  p.start = "08:00";
  // The output is still the old text, so start shows "09:00", because p.raw is not empty.
  EXPECT_EQ(jsjson::Marshal(p).value(), compact);
  // Once raw is empty, Marshal builds the object from its fields. The output then has the new
  // start, and x_note is lost because no field holds it.
  p.raw.clear();
  EXPECT_EQ(jsjson::Marshal(p).value(),
            R"({"type":"busy_window","weekday":0,"start":"08:00","end":"10:00","label":"课"})");
}

// The cases are built before the table so each one sets only the fields its expected output shows.
TEST(ConstraintPayload, BuiltPayloadsWriteKnownFieldsInOrder) {
  struct Case {
    const char* name;
    ConstraintPayload p;
    const char* want;
  };
  ConstraintPayload buffer;
  buffer.type = "buffer";
  // This is a copy of buffer, so it keeps type "buffer" and adds only a title.
  ConstraintPayload titled_buffer = buffer;
  titled_buffer.title = "间隔";
  ConstraintPayload cap;
  cap.type = "daily_cap";
  cap.category = "work";
  cap.max_minutes = 240;
  ConstraintPayload mutex;
  mutex.type = "mutex";
  mutex.subjects = MutexSubjects{"task", {"a", "b"}};
  mutex.mode = "no_same_day";
  mutex.strength = "hard";
  ConstraintPayload empty_label;
  empty_label.type = "busy_window";
  empty_label.date = "2025-03-01";
  // The label is set to an empty string, not left absent, so that it is written as "label":"".
  empty_label.label = "";
  empty_label.include_quiet = true;
  const Case cases[] = {
      {"zero buffer still says minutes", buffer, R"({"type":"buffer","minutes":0})"},
      {"zero minutes go last", titled_buffer, R"({"type":"buffer","title":"间隔","minutes":0})"},
      {"other types leave zero minutes out", cap, R"({"type":"daily_cap","category":"work","max_minutes":240})"},
      {"subjects", mutex,
       R"({"type":"mutex","subjects":{"kind":"task","values":["a","b"]},"mode":"no_same_day","strength":"hard"})"},
      {"an empty label is a label", empty_label,
       R"({"type":"busy_window","date":"2025-03-01","label":"","include_quiet":true})"},
  };
  // Streaming c.name into the failure message tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(jsjson::Marshal(c.p).value(), c.want) << c.name;
}

// labelOr falls back only when label has no value. An empty label is returned as it is.
TEST(ConstraintPayload, LabelOr) {
  ConstraintPayload p;
  EXPECT_EQ(p.labelOr("已有占用"), "已有占用");
  p.label = "";
  EXPECT_EQ(p.labelOr("已有占用"), "");
  p.label = "午饭";
  EXPECT_EQ(p.labelOr("已有占用"), "午饭");
}

// Each error gives the path from the Constraint down to the bad value. The third input also lacks
// source and enabled, yet the error reported is the fractional minutes.
TEST(ConstraintPayload, MalformedPayloadsNameTheField) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"id":"c1","payload":"busy","source":"user","enabled":true})",
       R"(json: field "payload": cannot read string as object)"},
      {R"({"id":"c1","payload":{"type":"busy_window","weekday":"Sunday"},"source":"user","enabled":true})",
       R"(json: field "payload": field "weekday": cannot read string as integer)"},
      {R"({"id":"c1","payload":{"type":"buffer","minutes":1.5}})",
       R"(json: field "payload": field "minutes": cannot read number 1.5 as integer)"},
  };
  for (const auto& c : cases) {
    auto got = jsjson::Decode<Constraint>(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    // The whole error text is compared, so any change in the path or the wording fails the test.
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// pinned is written as false and origin is written, while unset optional fields such as
// recurrence_weekday add no keys.
TEST(Block, EncodingKeepsRequiredKeysAndDropsEmptyOptionalOnes) {
  Block b;
  b.id = "b1";
  b.title = "晨跑";
  b.category = "fitness";
  b.start_utc = "2025-03-01T00:00:00.000Z";
  b.end_utc = "2025-03-01T01:00:00.000Z";
  b.origin = "manual";
  EXPECT_EQ(jsjson::Marshal(b).value(),
            R"({"id":"b1","title":"晨跑","category":"fitness","start_utc":"2025-03-01T00:00:00.000Z",)"
            R"("end_utc":"2025-03-01T01:00:00.000Z","pinned":false,"origin":"manual"})");
  // Setting these optional fields to zero makes them present, and they are written as 0, not
  // dropped.
  b.recurrence_weekday = 0;
  b.actual_duration_min = 0;
  b.parallel_with = {"b2"};
  const std::string json = jsjson::Marshal(b).value();
  EXPECT_NE(json.find(R"("recurrence_weekday":0,)"), std::string::npos) << json;
  // actual_duration_min is followed by parallel_with, which closes the object.
  EXPECT_NE(json.find(R"("actual_duration_min":0,"parallel_with":["b2"]})"), std::string::npos) << json;
  // The round trip keeps the zeros and reproduces the same text byte for byte.
  auto back = jsjson::Decode<Block>(json).value();
  EXPECT_EQ(back.recurrence_weekday, 0);
  EXPECT_EQ(back.actual_duration_min, 0);
  EXPECT_EQ(jsjson::Marshal(back).value(), json);
}

// The input has no origin, so toBlock falls back to "manual". An origin set later is carried over.
TEST(ManualBlock, BecomesABlockWithManualOriginByDefault) {
  auto m =
      jsjson::Decode<ManualBlock>(
          R"({"title":"看牙","category":"life","start_utc":"2025-03-01T02:00:00Z","end_utc":"2025-03-01T03:00:00Z",)"
          R"("pinned":true,"recurrence_weekday":6})")
          .value();
  Block b = m.toBlock("ai-b-1");
  EXPECT_EQ(b.id, "ai-b-1");
  EXPECT_EQ(b.origin, "manual");
  EXPECT_TRUE(b.pinned);
  EXPECT_EQ(b.recurrence_weekday, 6);
  m.origin = "fixed";
  EXPECT_EQ(m.toBlock("x").origin, "fixed");
}

// Empty lists are written as [], and plan fields that were never set are written as 0 or "" in a
// fixed key order.
TEST(PlanState, EmptyListsAreWrittenAndPlanKeysKeepTheirOrder) {
  PlanState s;
  s.plan.title = "考研";
  s.plan.horizon_start = "2025-03-01";
  s.plan.horizon_days = 7;
  s.plan.timezone = "Asia/Shanghai";
  s.plan.status = "active";
  EXPECT_EQ(
      jsjson::Marshal(s).value(),
      R"({"plan":{"title":"考研","horizon_start":"2025-03-01","horizon_days":7,"timezone":"Asia/Shanghai",)"
      R"("status":"active","version":0,"created_at":"","updated_at":""},"task_defs":[],"constraints":[],"blocks":[]})");
}

}  // namespace
}  // namespace tarvo::engine
