/*
 * Checks which existing blocks ReschedulePinnedBlocks keeps when a list of patch operations turns
 * one plan state into another. Each case first applies the ops with ApplyPatch, then passes the
 * same ops with the before and after states, and compares the kept ids in order. One shared
 * fixture holds engine, manual, partial, pinned, linked and fixed blocks over three tasks, so each
 * expected list reads as the blocks a change leaves alone. Other tests cover which zone is used to
 * test blocks against new windows, and the invalid-input errors, including a bad instant that
 * matters only when a window is tested.
 */
#include "engine/reschedule.h"

#include <gtest/gtest.h>

#include "engine/apply_patch.h"
#include "engine/calendar.h"
#include "engine/plan_fixture.h"
#include "testing/result.h"

namespace tarvo::engine {
namespace {

using testing::FromJson;
using testing::Ops;

// Tasks A and C are "study", B is "fitness". Times are local (UTC+8).
PlanState Before() {
  // Local times: a1 is Mar 3 08:00–09:00, a2 Mar 4 19:00–20:00, b3 Mar 4 07:00–08:00, c1 Mar 3
  // 12:00–13:00, p1 Mar 5 18:00–19:00, and l1 and x1 both Mar 5 20:00–21:00. a4 has progress, p1
  // is pinned, l1 links x1, m1 has no task and f1 is fixed; f1 is in no keep list below.
  return FromJson<PlanState>(R"({
    "plan":{"title":"p","horizon_start":"2025-03-03","horizon_days":7,"timezone":"Asia/Shanghai"},
    "task_defs":[
      {"key":"A","title":"读书","category":"study","duration_min":60,"frequency":{"type":"daily"}},
      {"key":"B","title":"跑步","category":"fitness","duration_min":60,"frequency":{"type":"daily"}},
      {"key":"C","title":"写作","category":"study","duration_min":60,"frequency":{"type":"daily"}}],
    "constraints":[
      {"id":"k1","payload":{"type":"preferred_period","task_key":"C","period":"morning"},"source":"user","enabled":true}],
    "blocks":[
      {"id":"a1","task_key":"A","title":"读书","start_utc":"2025-03-03T00:00:00Z","end_utc":"2025-03-03T01:00:00Z","origin":"engine"},
      {"id":"a2","task_key":"A","title":"读书","start_utc":"2025-03-04T11:00:00Z","end_utc":"2025-03-04T12:00:00Z","origin":"engine"},
      {"id":"a3","task_key":"A","title":"读书","start_utc":"2025-03-04T02:00:00Z","end_utc":"2025-03-04T03:00:00Z","origin":"manual"},
      {"id":"a4","task_key":"A","title":"读书","start_utc":"2025-03-05T00:00:00Z","end_utc":"2025-03-05T01:00:00Z","origin":"engine",
       "status":"partial"},
      {"id":"b1","task_key":"B","title":"跑步","start_utc":"2025-03-03T10:30:00Z","end_utc":"2025-03-03T11:30:00Z","origin":"engine"},
      {"id":"b2","task_key":"B","title":"跑步","start_utc":"2025-03-03T12:00:00Z","end_utc":"2025-03-03T13:00:00Z","origin":"manual"},
      {"id":"b3","task_key":"B","title":"跑步","start_utc":"2025-03-03T23:00:00Z","end_utc":"2025-03-04T00:00:00Z","origin":"engine"},
      {"id":"c1","task_key":"C","title":"写作","start_utc":"2025-03-03T04:00:00Z","end_utc":"2025-03-03T05:00:00Z","origin":"engine"},
      {"id":"m1","title":"看牙","start_utc":"2025-03-03T07:00:00Z","end_utc":"2025-03-03T08:00:00Z","origin":"manual"},
      {"id":"p1","task_key":"B","title":"跑步","start_utc":"2025-03-05T10:00:00Z","end_utc":"2025-03-05T11:00:00Z","origin":"engine",
       "pinned":true},
      {"id":"l1","task_key":"A","title":"读书","start_utc":"2025-03-05T12:00:00Z","end_utc":"2025-03-05T13:00:00Z","origin":"engine",
       "parallel_with":["x1"]},
      {"id":"x1","task_key":"C","title":"写作","start_utc":"2025-03-05T12:00:00Z","end_utc":"2025-03-05T13:00:00Z","origin":"engine"},
      {"id":"f1","title":"会议","start_utc":"2025-03-06T01:00:00Z","end_utc":"2025-03-06T02:00:00Z","origin":"fixed"}]
  })");
}

// Keeps the input order, so each expected list also checks that kept blocks follow the fixture's
// order.
std::vector<std::string> Ids(const std::vector<Block>& blocks) {
  std::vector<std::string> ids;
  for (const Block& b : blocks) ids.push_back(b.id);
  return ids;
}

using Ids_ = std::vector<std::string>;

// Worked example for the updated rule: k1 moves from C to B with a 07:30–08:30 window. c1 (old
// task) and b1, b2, b3 (new task) go, a1 goes because 08:00–09:00 overlaps the window, and a2 at
// 19:00 stays.
TEST(ReschedulePinnedBlocks, KeepsWhatTheChangeLeavesAlone) {
  const PlanState before = Before();
  struct Case {
    const char* name;
    const char* ops;
    Ids_ keep;
  } cases[] = {
      {"a moved block stays, its task's other engine blocks go",
       R"([{"op":"move_block","id":"a1","start_utc":"2025-03-03T01:00:00Z","end_utc":"2025-03-03T02:00:00Z"}])",
       {"a1", "a3", "a4", "b1", "b2", "b3", "c1", "m1", "p1", "l1", "x1"}},
      {"scope all keeps pinned, linked, progressed and untouched manual blocks",
       R"([{"op":"reschedule","scope":"all"}])", {"a3", "a4", "b2", "m1", "p1", "l1", "x1"}},
      {"a new horizon is a full reset", R"([{"op":"update_plan","patch":{"horizon_days":14}}])",
       {"a3", "a4", "b2", "m1", "p1", "l1", "x1"}},
      {"the first reschedule's scope counts", R"([{"op":"reschedule"},{"op":"reschedule","scope":"all"}])",
       {"a1", "a2", "a3", "a4", "b1", "b2", "b3", "c1", "m1", "p1", "l1", "x1"}},
      {"a new period window drops engine blocks of other tasks inside it",
       R"([{"op":"add_constraint","value":{"type":"preferred_period","task_key":"B","period":"evening","start":"18:00"}}])",
       {"a1", "a3", "a4", "c1", "m1", "p1", "l1", "x1"}},
      {"a changed definition drops the task's manual blocks too",
       R"([{"op":"update_task_def","key":"A","patch":{"duration_min":45}}])",
       {"a4", "b1", "b2", "b3", "c1", "m1", "p1", "l1", "x1"}},
      {"a category rule touches every task of the category",
       R"([{"op":"add_constraint","value":{"type":"daily_cap","category":"study","max_minutes":60}}])",
       {"a4", "b1", "b2", "b3", "m1", "p1", "l1", "x1"}},
      {"an updated rule touches its old and its new task and opens its new window",
       R"([{"op":"update_constraint","id":"k1","patch":{"payload":{"type":"preferred_period","task_key":"B",
           "period":"morning","start":"07:30","end":"08:30"}}}])",
       {"a2", "a3", "a4", "m1", "p1", "l1", "x1"}},
      {"a removed rule touches its task", R"([{"op":"remove_constraint","id":"k1"}])",
       {"a1", "a2", "a3", "a4", "b1", "b2", "b3", "m1", "p1", "l1", "x1"}},
      {"a removed block affects its task and the hinted one",
       R"([{"op":"remove_block","id":"b1","task_key":"C"}])", {"a1", "a2", "a3", "a4", "b2", "m1", "p1", "l1", "x1"}},
      {"a removed task leaves its pinned block", R"([{"op":"remove_task_def","key":"B"}])",
       {"a1", "a2", "a3", "a4", "c1", "m1", "p1", "l1", "x1"}},
  };
  // In the period-window case, B's window from 18:00 catches a2 at 19:00. l1 and x1 at 20:00 stay
  // because they are linked, p1 because it is pinned, and the manual b2 goes with the other B
  // blocks.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ops = Ops(c.ops);
    // The after state is the one whose block instants are read, as the malformed-instant check at
    // the end shows.
    ASSERT_OK_AND_ASSIGN(auto after, ApplyPatch(ops, before));
    ASSERT_OK_AND_ASSIGN(auto keep, ReschedulePinnedBlocks(ops, before, after.state));
    EXPECT_EQ(Ids(keep), c.keep);
  }

  // A clearing resets fully whatever the scope; shown on blocks it left.
  const auto clear = Ops(R"([{"op":"reschedule","scope":"affected_only"},{"op":"clear_plan"}])");
  // The before state stands in as the after state. clear_plan overrides the earlier affected_only
  // scope, so the result equals the scope-all set.
  EXPECT_EQ(Ids(ReschedulePinnedBlocks(clear, before, before).value()),
            (Ids_{"a3", "a4", "b2", "m1", "p1", "l1", "x1"}));
}

// An empty before zone gives the Shanghai result. Setting UTC on before alone changes the result
// while after.state is unchanged, so the window test reads the before zone.
TEST(ReschedulePinnedBlocks, WindowsUseTheBeforeZoneOrShanghai) {
  PlanState before = Before();
  before.plan.timezone = "";
  const auto ops = Ops(
      R"([{"op":"add_constraint","value":{"type":"preferred_period","task_key":"B","period":"evening","start":"18:00"}}])");
  ASSERT_OK_AND_ASSIGN(auto after, ApplyPatch(ops, before));
  EXPECT_EQ(Ids(ReschedulePinnedBlocks(ops, before, after.state).value()),
            (Ids_{"a1", "a3", "a4", "c1", "m1", "p1", "l1", "x1"}));

  // In UTC, a2 (11:00–12:00) lies clear of 18:00–24:00.
  before.plan.timezone = "UTC";
  ASSERT_OK_AND_ASSIGN(auto keep, ReschedulePinnedBlocks(ops, before, after.state));
  EXPECT_EQ(Ids(keep), (Ids_{"a1", "a2", "a3", "a4", "c1", "m1", "p1", "l1", "x1"}));
}

TEST(ReschedulePinnedBlocks, BadInputIsAnInvalidInputError) {
  const PlanState before = Before();
  PlanState bad_zone = before;
  bad_zone.plan.timezone = "Atlantis/Capital";
  struct Case {
    const char* ops;
    const PlanState* before;
    const char* error;  // empty: no error
  } cases[] = {
      {R"([{"op":"update_constraint","id":"k1","patch":{"payload":[1]}}])", &before,
       "engine: invalid input: invalid constraint payload: json: cannot read array as object"},
      {R"([{"op":"add_constraint","value":{"type":"preferred_period","task_key":"B","start":"7"}}])", &before,
       R"(engine: invalid input: invalid HH:mm "7")"},
      {R"([{"op":"add_constraint","value":{"type":"preferred_period","task_key":"B","end":"9:xx"}}])", &before,
       R"(engine: invalid input: invalid HH:mm "9:xx")"},
      {R"([{"op":"add_constraint","value":{"type":"preferred_period","task_key":"B","start":"18:00"}}])", &bad_zone,
       R"(engine: invalid input: unknown time zone "Atlantis/Capital")"},
      // The zone is read only to test engine blocks against new windows.
      {R"([{"op":"reschedule","scope":"all"}])", &bad_zone, ""},
      {R"([{"op":"update_constraint","id":"k1","patch":{"payload":null}}])", &before, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ops);
    // The after state is always the fixture's unchanged state; only the ops and the before state
    // vary per case.
    auto keep = ReschedulePinnedBlocks(Ops(c.ops), *c.before, before);
    // An empty expected text marks a case that must succeed: a null payload, or a bad zone under
    // scope all, where no window is tested.
    if (std::string(c.error).empty()) {
      EXPECT_OK(keep);
      continue;
    }
    ASSERT_FALSE(keep);
    EXPECT_EQ(keep.error().text(), c.error);
    EXPECT_TRUE(Is(keep.error(), ErrInvalidInput));
  }

  // A malformed instant matters only where a block is tested against a window.
  PlanState broken = before;
  broken.blocks[0].start_utc = "yesterday";
  const auto window =
      Ops(R"([{"op":"add_constraint","value":{"type":"preferred_period","task_key":"B","start":"18:00"}}])");
  // broken is the after state. a1's bad start is read only because the new window must be tested
  // against it, so the same state with no ops succeeds.
  auto keep = ReschedulePinnedBlocks(window, before, broken);
  ASSERT_FALSE(keep);
  EXPECT_EQ(keep.error().text(), R"(engine: invalid input: invalid timestamp "yesterday")");
  EXPECT_TRUE(ReschedulePinnedBlocks({}, before, broken));
}

}  // namespace
}  // namespace tarvo::engine
