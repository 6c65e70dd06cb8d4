// apply-patch, reschedule, conflicts and find-conflicts of the tarvo-engine
// tool, run as a process.
#include <gtest/gtest.h>

#include <string>

#include "engine/engine_tool.h"

namespace {

using tarvo::engine::testing::Tool;
using tarvo::engine::testing::ToolExit;

// Shared state: one daily task and two unpinned engine blocks on consecutive days, each
// 01:00–01:30 UTC.
const char* kState =
    R"({"plan":{"title":"p","timezone":"Asia/Shanghai"},"task_defs":[{"key":"t","title":"读书","category":"study",)"
    R"("duration_min":30,"frequency":{"type":"daily"}}],"constraints":[],"blocks":[{"id":"b1","task_key":"t",)"
    R"("title":"读书","category":"study","start_utc":"2025-03-03T01:00:00.000Z","end_utc":"2025-03-03T01:30:00.000Z",)"
    R"("pinned":false,"origin":"engine"},{"id":"b2","task_key":"t","title":"读书","category":"study",)"
    R"("start_utc":"2025-03-04T01:00:00.000Z","end_utc":"2025-03-04T01:30:00.000Z","pinned":false,"origin":"engine"}]})";

TEST(PatchCli, Commands) {
  // Removing the unknown id "x" does not fail the patch; it is reported under missing as
  // "block:x". The inverse ops come in reverse order: first the undo of the duration change, then
  // the re-adding of b1 with its old values under client_id b1.
  ToolExit r =
      Tool("apply-patch", std::string(R"({"ops":[{"op":"remove_block","id":"b1"},{"op":"remove_block","id":"x"},)"
                                      R"({"op":"update_task_def","key":"t","patch":{"duration_min":45}}],"state":)") +
                              kState + "}");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(R"({"state":{"plan":{"title":"p",)")) << r.out;
  EXPECT_NE(r.out.find(R"("duration_min":45)"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(
      R"("inverse_ops":[{"op":"update_task_def","key":"t","patch":{"duration_min":30}},{"op":"add_block",)"
      R"("client_id":"b1","value":{"title":"读书","category":"study","start_utc":"2025-03-03T01:00:00.000Z",)"
      R"("end_utc":"2025-03-03T01:30:00.000Z","pinned":false,"origin":"engine","task_key":"t"}}],)"
      R"("requires_reschedule":true,"missing":["block:x"]})"
      "\n"))
      << r.out;

  // Here before and after are the same state, with one move of b1. The output keep list starts
  // with b1, and b2 appears nowhere in the output.
  r = Tool("reschedule", std::string(R"({"ops":[{"op":"move_block","id":"b1","start_utc":"2025-03-03T02:00:00.000Z",)"
                                     R"("end_utc":"2025-03-03T02:30:00.000Z"}],"before":)") +
                             kState + R"(,"after":)" + kState + "}");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(R"({"keep":[{"id":"b1",)")) << r.out;
  EXPECT_EQ(r.out.find(R"("id":"b2")"), std::string::npos) << r.out;

  // The busy window, weekday 1 at 09:00–10:00 local on 2025-03-03, is 01:00–02:00 UTC. The
  // existing block runs 01:30–03:00 UTC, so the reported overlap is 01:30–02:00 UTC. The proposed
  // id is built from the constraint id and the date.
  r = Tool("conflicts",
           R"({"proposed":[],"constraints":[{"id":"c","payload":{"type":"busy_window","weekday":1,)"
           R"("start":"09:00","end":"10:00","label":"课"},"source":"user","enabled":true}],"existing":[)"
           R"({"id":"x","title":"会","start_utc":"2025-03-03T01:30:00Z","end_utc":"2025-03-03T03:00:00Z"}],)"
           R"("horizon_start":"2025-03-03","days":1,"timezone":"Asia/Shanghai"})");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(R"([{"proposed":{"id":"busy-c-2025-03-03","title":"课",)")) << r.out;
  EXPECT_TRUE(r.out.ends_with(R"("start_utc":"2025-03-03T01:30:00.000Z","end_utc":"2025-03-03T02:00:00.000Z"}])"
                              "\n"))
      << r.out;

  // The two blocks in different plans overlap from 01:30 to 02:00, which is overlap_min 30. The
  // reported span runs from the earliest start to the latest end, 01:00–03:00. The key joins
  // plan|block pairs with "::", and the merged title joins the titles with " + ".
  r = Tool("find-conflicts", R"({"plans":[{"id":"a","title":"A","blocks":[{"id":"1","title":"x",)"
                             R"("start_utc":"2025-03-03T01:00:00Z","end_utc":"2025-03-03T02:00:00Z"}]},)"
                             R"({"id":"b","title":"B","blocks":[{"id":"2","title":"y",)"
                             R"("start_utc":"2025-03-03T01:30:00Z","end_utc":"2025-03-03T03:00:00Z"}]}],"focus":""})");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(R"([{"key":"a|1::b|2","a":{"planId":"a","planTitle":"A",)")) << r.out;
  EXPECT_TRUE(r.out.ends_with(R"("overlap_min":30,"start_utc":"2025-03-03T01:00:00.000Z",)"
                              R"("end_utc":"2025-03-03T03:00:00.000Z","merged_title":"x + y"}])"
                              "\n"))
      << r.out;
}

// Errors come from two stages. "reading … input:" marks decoding failures, and "engine: invalid
// input:" marks failures found while applying. Only a prefix of standard error is checked, so
// decoder messages can be matched by their leading "json: ".
TEST(PatchCli, BadInputExitsWithStatusTwoAndSaysWhy) {
  struct Case {
    std::string command, input, err;
  } cases[] = {
      {"apply-patch", R"({"ops":[{"op":"remove_block","value":{}}]})",
       "reading apply-patch input: op \"remove_block\" does not take a value\n"},
      {"apply-patch", R"({"ops":[{"op":"add_block"}]})", "engine: invalid input: add_block without value\n"},
      {"apply-patch", std::string(R"({"ops":[{"op":"update_block","id":"b1","patch":{"pinned":"no"}}],"state":)") +
                          kState + "}",
       "engine: invalid input: patch produced an invalid value: json: field \"pinned\": cannot read string as bool\n"},
      {"apply-patch", "[", "reading apply-patch input: json: "},
      {"reschedule", R"({"ops":[{"op":"update_constraint","patch":{"payload":"x"}}]})",
       "engine: invalid input: invalid constraint payload: json: cannot read string as object\n"},
      {"reschedule", R"({"before":[]})", "reading reschedule input: json: field \"before\": cannot read array as object\n"},
      {"conflicts", R"({"horizon_start":"2025-03-03","days":1,"timezone":"Local"})",
       "engine: invalid input: unknown time zone \"Local\"\n"},
      {"conflicts", R"({"days":1.5})", "reading conflicts input: json: field \"days\": cannot read number 1.5 as integer\n"},
      {"find-conflicts", R"({"plans":[{"id":"a","blocks":[{"id":"1","start_utc":"x","end_utc":"y"}]},{"id":"b",)"
                         R"("blocks":[{"id":"2","start_utc":"2025-03-03T01:00:00Z","end_utc":"2025-03-03T02:00:00Z"}]}]})",
       "engine: invalid input: invalid timestamp \"x\"\n"},
      {"find-conflicts", "", "reading find-conflicts input: json: "},
  };
  for (const auto& c : cases) {
    ToolExit r = Tool(c.command, c.input);
    EXPECT_EQ(r.status, 2) << c.command << " " << c.input;
    EXPECT_EQ(r.out, "") << c.input;
    // A prefix match also covers messages whose tail, such as the decoder's detail after "json: ",
    // is not pinned down.
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.input << " -> " << r.err;
  }
}

}  // namespace
