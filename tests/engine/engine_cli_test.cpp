// The tarvo-engine tool, run as a process: JSON in, JSON out, exit 2 on
// bad input.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/engine_tool.h"

namespace {

using tarvo::engine::testing::Tool;
using tarvo::engine::testing::ToolExit;

// Reads the sample plan from the source tree. Solving it twice must give identical output, so
// solve has to be deterministic for the same input.
TEST(EngineCli, Solve) {
  std::ifstream f(std::string(TARVO_SOURCE_DIR) + "/testdata/sample_plan.json");
  std::stringstream sample;
  sample << f.rdbuf();
  ToolExit r = Tool("solve", sample.str());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(R"({"blocks":[{"id":"eng-)")) << r.out;
  EXPECT_NE(r.out.find(R"("feasibility":")"), std::string::npos);
  EXPECT_EQ(Tool("solve", sample.str()).out, r.out);
}

TEST(EngineCli, SmallCommands) {
  // 00:30 UTC is 08:30 in Asia/Shanghai (UTC+8), which is 8 × 60 + 30 = 510 minutes after
  // midnight. The output ends with a newline.
  ToolExit r = Tool("local", R"({"instant":"2025-03-01T00:30:00Z","timezone":"Asia/Shanghai"})");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"day\":\"2025-03-01\",\"minutes\":510}\n");

  // The block runs 14:00–18:00 UTC, which is 22:00–02:00 local time, so it is cut at midnight into
  // two busy windows. The first window ends at "24:00", not "00:00". Each id ends with the
  // window's start in minutes: 22 × 60 = 1320, and 0 for the second.
  r = Tool("busy-cuts", R"({"timezone":"Asia/Shanghai","blocks":[{"id":"b","title":"夜班","category":"work",)"
                        R"("start_utc":"2025-03-01T14:00:00Z","end_utc":"2025-03-01T18:00:00Z","pinned":true,)"
                        R"("origin":"manual"}]})");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"([{"id":"cut-b-2025-03-01-1320","payload":{"type":"busy_window","date":"2025-03-01","start":"22:00",)"
            R"("end":"24:00","label":"夜班"},"source":"user","enabled":true},{"id":"cut-b-2025-03-02-0","payload":)"
            R"({"type":"busy_window","date":"2025-03-02","start":"00:00","end":"02:00","label":"夜班"},)"
            R"("source":"user","enabled":true}])"
            "\n");
}

// Every bad input must exit with status 2 and leave standard output empty. Zone names shaped like
// URLs or file paths, and "Local", are rejected as unknown time zones, just like a made-up name.
TEST(EngineCli, BadInputExitsWithStatusTwoAndSaysWhy) {
  const std::string plan = R"({"engine_version":1,"horizon_start":"2025-03-03","horizon_days":3,"timezone":)";
  struct Case {
    std::string command, input, err;
  } cases[] = {
      {"solve", plan + R"("Mars/Base"})", "engine: invalid input: unknown time zone \"Mars/Base\"\n"},
      {"solve", plan + R"("file:/etc/passwd"})", "engine: invalid input: unknown time zone \"file:/etc/passwd\"\n"},
      {"solve", R"({"horizon_start":"2025-3","timezone":"UTC"})", "engine: invalid input: invalid date \"2025-3\"\n"},
      {"solve", R"({"horizon_days":"three"})",
       "reading SolveInput: json: field \"horizon_days\": cannot read string as integer\n"},
      {"solve", R"({"task_defs":[{"key":"a","duration_min":30.5}]})",
       "reading SolveInput: json: field \"task_defs.duration_min\": cannot read number 30.5 as integer\n"},
      {"solve", "{", ""},
      {"solve", "", ""},
      {"local", R"({"instant":"2025-03-01T08:30Z","timezone":"UTC"})",
       "engine: invalid input: invalid timestamp \"2025-03-01T08:30Z\"\n"},
      {"local", R"({"instant":"2025-03-01T08:30:00Z","timezone":"../../etc/passwd"})",
       "engine: invalid input: unknown time zone \"../../etc/passwd\"\n"},
      {"local", R"({"instant":"2025-03-01T08:30:00Z","timezone":"/etc/localtime"})",
       "engine: invalid input: unknown time zone \"/etc/localtime\"\n"},
      {"busy-cuts", R"({"blocks":[],"timezone":"Local"})", "engine: invalid input: unknown time zone \"Local\"\n"},
      {"busy-cuts", R"({"blocks":{}})",
       "reading busy-cuts input: json: field \"blocks\": cannot read object as array\n"},
  };
  for (const auto& c : cases) {
    ToolExit r = Tool(c.command, c.input);
    EXPECT_EQ(r.status, 2) << c.command << " " << c.input;
    EXPECT_EQ(r.out, "") << c.input;
    // An empty expected message marks truncated or empty JSON. Its decoder wording is not fixed,
    // so only the prefix is checked.
    if (!c.err.empty())
      EXPECT_EQ(r.err, c.err) << c.input;
    else
      EXPECT_TRUE(r.err.starts_with("reading SolveInput: json: ")) << c.input << " -> " << r.err;
  }
}

}  // namespace
