/*
 * Exercises ApplyPatch, which takes a list of ApplyOp edits and a PlanState and returns a new
 * state, the inverse operations that undo the call, the targets it could not resolve, and whether
 * the scheduler must run again. Every test starts from Fixture(), a one-week Shanghai plan, and
 * builds operations from JSON through Ops. Most tests feed the returned inverse_ops back into
 * ApplyPatch with the returned state, directly or through Undo, and compare the outcome with the
 * fixture. The last test does the same for sequences made by OpGenerator, comparing both sides
 * through Comparable, which strips what an undo is known not to give back.
 */
#include "engine/apply_patch.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <set>

#include "engine/calendar.h"
#include "engine/plan_fixture.h"
#include "testing/result.h"

namespace tarvo::engine {
namespace {

using testing::FromJson;
using testing::Json;
using testing::Ops;

// The exact notes text that, on a block with no task_key, makes the tests treat it as a shared
// all-day entry. Block 6 of the fixture carries it. Comparable and the replacement tests match it
// by equality, so the whole string matters, not a part of it.
constexpr const char* kSharedNotes = "共享日历：固定日程，与普通任务一样可拖拽/编辑/删除";

// Asia/Shanghai, 2025-03-03 (a Monday) for a week. Local times are UTC+8.
PlanState Fixture() {
  // The roles the tests rely on. Blocks 1 and 2 belong to "read"; block 2 is pinned. Block 3
  // starts at 23:00 UTC on the 3rd, which is 07:00 on the 4th in Shanghai. Block 4 repeats on
  // weekday 2. Block 5 marks the 5th unavailable. Block 6 is the shared entry, running from 06:00
  // to 23:30 local on the 6th. Block 7 runs parallel with block 1. Block 8 is the only "work"
  // block. The second constraint id is upper case and disabled, and the first constraint's payload
  // carries an extra field.
  PlanState st = FromJson<PlanState>(R"({
    "plan":{"id":"p1","title":"春季计划","horizon_start":"2025-03-03","horizon_days":7,"timezone":"Asia/Shanghai",
            "status":"active","version":3,"created_at":"2025-03-01T00:00:00.000Z","updated_at":"2025-03-01T00:00:00.000Z"},
    "task_defs":[
      {"key":"read","title":"阅读","category":"reading","duration_min":30,"frequency":{"type":"daily"},
       "deadline":"2025-03-09","earliest_start":"2025-03-04","depends_on":["run"],"weekdays":[1,3],"notes":"n"},
      {"key":"run","title":"跑步","category":"fitness","duration_min":45,"frequency":{"type":"per_week","count":3},
       "priority":"high","sort_order":1},
      {"key":"work","title":"写报告","category":"work","duration_min":90,"frequency":{"type":"once"},
       "preferred_period":"morning","splittable":true}],
    "constraints":[
      {"id":"3f2b8c1e-0000-4000-8000-000000000001","payload":{"type":"busy_window","weekday":1,"start":"09:00",
       "end":"12:00","label":"上课","extra":{"x":1}},"source":"user","enabled":true},
      {"id":"3F2B8C1E-0000-4000-8000-000000000002","payload":{"type":"daily_cap","category":"fitness",
       "max_minutes":60},"source":"ai","enabled":false},
      {"id":"3f2b8c1e-0000-4000-8000-000000000003","payload":{"type":"preferred_period","task_key":"read",
       "period":"evening"},"source":"user","enabled":true}],
    "blocks":[
      {"id":"aa000000-0000-4000-8000-000000000001","task_key":"read","title":"阅读","category":"reading",
       "start_utc":"2025-03-03T11:00:00.000Z","end_utc":"2025-03-03T11:30:00.000Z","pinned":false,"origin":"engine"},
      {"id":"aa000000-0000-4000-8000-000000000002","task_key":"read","title":"阅读","category":"reading",
       "start_utc":"2025-03-04T11:00:00.000Z","end_utc":"2025-03-04T11:30:00.000Z","pinned":true,"origin":"engine"},
      {"id":"aa000000-0000-4000-8000-000000000003","task_key":"run","title":"跑步","category":"fitness",
       "start_utc":"2025-03-03T23:00:00.000Z","end_utc":"2025-03-03T23:45:00.000Z","pinned":false,"origin":"engine",
       "status":"completed","completed_at":"2025-03-04T00:00:00.000Z","actual_duration_min":0},
      {"id":"aa000000-0000-4000-8000-000000000004","title":"例会","category":"work",
       "start_utc":"2025-03-04T02:00:00.000Z","end_utc":"2025-03-04T03:00:00.000Z","pinned":true,"origin":"manual",
       "recurrence_weekday":2},
      {"id":"aa000000-0000-4000-8000-000000000005","title":"请假","category":"life",
       "start_utc":"2025-03-05T01:00:00.000Z","end_utc":"2025-03-05T02:00:00.000Z","pinned":true,"origin":"manual",
       "unavailable_date":"2025-03-05"},
      {"id":"aa000000-0000-4000-8000-000000000006","title":"出差","category":"work","notes":")" +
                                   std::string(kSharedNotes) + R"(",
       "start_utc":"2025-03-05T22:00:00.000Z","end_utc":"2025-03-06T15:30:00.000Z","pinned":true,"origin":"fixed"},
      {"id":"aa000000-0000-4000-8000-000000000007","title":"听课","category":"study",
       "start_utc":"2025-03-03T11:00:00.000Z","end_utc":"2025-03-03T12:00:00.000Z","pinned":false,"origin":"manual",
       "parallel_with":["aa000000-0000-4000-8000-000000000001"]},
      {"id":"aa000000-0000-4000-8000-000000000008","task_key":"work","title":"写报告","category":"work",
       "start_utc":"2025-03-04T01:00:00.000Z","end_utc":"2025-03-04T02:30:00.000Z","pinned":false,"origin":"engine"}]
  })");
  return st;
}

// Linear search by exact id. The returned pointer points into st.blocks, so it is valid only while
// st lives and its vector is not resized. It returns nullptr when no block has the id, which the
// removal checks compare against.
const Block* FindBlock(const PlanState& st, std::string_view id) {
  for (const Block& b : st.blocks)
    if (b.id == id) return &b;
  return nullptr;
}

// Joins the op name with both id and key, so an op that sets neither, such as update_plan, yields
// a bare "update_plan:". An add_block with a client_id yields "add_block:" too, because client_id
// is not part of the name.
std::vector<std::string> OpNames(const std::vector<ApplyOp>& ops) {
  std::vector<std::string> names;
  for (const ApplyOp& op : ops) names.push_back(op.op + ":" + op.id + op.key);
  return names;
}

// Applies the inverse of a result to its state.
PlanState Undo(const PatchResult& r) {
  // Runs the inverse against the state the forward call produced, not against the original; the
  // caller then compares the result with the original.
  auto undone = ApplyPatch(r.inverse_ops, r.state);
  // On failure the test is marked failed, and an empty state is returned so the caller's
  // comparison fails instead of dereferencing an empty result.
  EXPECT_OK(undone);
  if (!undone) return {};
  // An inverse whose target cannot be found would be listed here, which means the undo skipped a
  // record and the comparison would be meaningless.
  EXPECT_EQ(undone->missing, std::vector<std::string>{});
  return undone->state;
}

// Ops without a client_id get "ai-b-N" ids numbered in op order, while a given client_id is used
// as is. Here "a" and "c" take 0 and 1 and "b" stays "mine". A missing origin becomes "manual".
// The inverse removes the blocks in reverse order. Adding a block with a task_key still needs no
// reschedule.
TEST(ApplyPatch, AddedBlocksGetPerCallIdsAndUndoLastFirst) {
  const PlanState st = Fixture();
  const auto ops = Ops(R"([
    {"op":"add_block","value":{"title":"a","start_utc":"2025-03-07T01:00:00Z","end_utc":"2025-03-07T02:00:00Z"}},
    {"op":"add_block","client_id":"mine","value":{"title":"b","start_utc":"2025-03-07T03:00:00Z",
     "end_utc":"2025-03-07T04:00:00Z","origin":"engine","task_key":"run"}},
    {"op":"add_block","value":{"title":"c","start_utc":"2025-03-07T05:00:00Z","end_utc":"2025-03-07T06:00:00Z"}}])");
  for (int call = 0; call < 2; ++call) {  // the counter starts again in every call
    ASSERT_OK_AND_ASSIGN(const PatchResult r, ApplyPatch(ops, st));
    ASSERT_EQ(r.state.blocks.size(), st.blocks.size() + 3);
    // New blocks are appended after the existing ones, in op order.
    const Block& a = r.state.blocks[st.blocks.size()];
    EXPECT_EQ(a.id, "ai-b-0");
    EXPECT_EQ(a.origin, "manual");
    EXPECT_EQ(r.state.blocks[st.blocks.size() + 1].id, "mine");
    EXPECT_EQ(r.state.blocks[st.blocks.size() + 1].origin, "engine");
    EXPECT_EQ(r.state.blocks[st.blocks.size() + 2].id, "ai-b-1");
    EXPECT_EQ(OpNames(r.inverse_ops),
              (std::vector<std::string>{"remove_block:ai-b-1", "remove_block:mine", "remove_block:ai-b-0"}));
    EXPECT_FALSE(r.requiresReschedule);
    EXPECT_TRUE(r.missing.empty());
  }
}

// Targets are looked up before their payloads are checked, so the bad values here ("bad"
// timestamps, a numeric title, a text duration, a text enabled flag) never cause an error. Missing
// ids are listed as "block:", "task:" or "constraint:" plus the id.
TEST(ApplyPatch, UnresolvedTargetsAreListedAndTheRestApplies) {
  const PlanState st = Fixture();
  ASSERT_OK_AND_ASSIGN(const PatchResult r, ApplyPatch(Ops(R"([
    {"op":"remove_block","id":"nope"},
    {"op":"move_block","id":"nope2","start_utc":"bad","end_utc":"bad"},
    {"op":"update_block","id":"nope3","patch":{"title":5}},
    {"op":"update_task_def","key":"ghost","patch":{"duration_min":"x"}},
    {"op":"remove_task_def","key":"ghost2"},
    {"op":"update_plan","patch":{"title":"新标题"}},
    {"op":"remove_constraint","id":"c-x"},
    {"op":"update_constraint","id":"c-y","patch":{"enabled":"x"}},
    {"op":"frobnicate","id":"aa000000-0000-4000-8000-000000000001"}])"),
                                                       st));
  // The list keeps op order. update_plan has no target to miss, and the unknown op "frobnicate" is
  // neither applied nor listed.
  EXPECT_EQ(r.missing, (std::vector<std::string>{"block:nope", "block:nope2", "block:nope3", "task:ghost",
                                                 "task:ghost2", "constraint:c-x", "constraint:c-y"}));
  // Only the plan title changed, and that needs no new schedule.
  PlanState want = st;
  want.plan.title = "新标题";
  EXPECT_EQ(Json(r.state), Json(want));
  EXPECT_FALSE(r.requiresReschedule);
  // Unresolved operations produce no inverse, so only the title change has one. Its name ends in a
  // bare colon because update_plan sets neither id nor key.
  EXPECT_EQ(OpNames(r.inverse_ops), std::vector<std::string>{"update_plan:"});
}

// Among plan fields only the horizon and the zone count; title and status do not. Block edits and
// clear_plan need no reschedule. An explicit reschedule op does. Any change to a task definition
// does, even its title, but removing an unknown task does not. Every constraint change does,
// including disabling one.
TEST(ApplyPatch, RescheduleIsRequiredOnlyWhenSolverInputsChange) {
  const PlanState st = Fixture();
  struct Case {
    const char* ops;
    bool reschedule;
  } cases[] = {
      {R"([{"op":"update_plan","patch":{"title":"x","status":"paused"}}])", false},
      {R"([{"op":"update_plan","patch":{"horizon_days":14}}])", true},
      {R"([{"op":"update_plan","patch":{"horizon_start":"2025-03-04"}}])", true},
      {R"([{"op":"update_plan","patch":{"timezone":"Asia/Tokyo"}}])", true},
      {R"([{"op":"update_block","id":"aa000000-0000-4000-8000-000000000001","patch":{"title":"x"}}])", false},
      {R"([{"op":"remove_block","id":"aa000000-0000-4000-8000-000000000001"}])", false},
      {R"([{"op":"clear_plan"}])", false},
      {R"([{"op":"reschedule","scope":"all"}])", true},
      {R"([{"op":"update_task_def","key":"read","patch":{"title":"读书"}}])", true},
      {R"([{"op":"remove_task_def","key":"ghost"}])", false},
      {R"([{"op":"add_constraint","value":{"type":"buffer","minutes":10}}])", true},
      {R"([{"op":"remove_constraint","id":"3f2b8c1e-0000-4000-8000-000000000003"}])", true},
      {R"([{"op":"update_constraint","id":"3f2b8c1e-0000-4000-8000-000000000003","patch":{"enabled":false}}])", true},
      {R"([{"op":"add_task_def","value":{"key":"new","title":"新","duration_min":20,"frequency":{"type":"once"}}}])",
       true},
  };
  // Each case runs against the same unchanged fixture, and SCOPED_TRACE prints the case's JSON
  // when it fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ops);
    ASSERT_OK_AND_ASSIGN(const PatchResult r, ApplyPatch(Ops(c.ops), st));
    EXPECT_EQ(r.requiresReschedule, c.reschedule);
  }
}

// An op whose patched record no longer parses, an add without a value, or a malformed timestamp
// fails the whole call with ErrInvalidInput. The caller's state is left untouched, and no partial
// state is returned.
TEST(ApplyPatch, FailuresReturnNoStateAndLeaveTheInputAlone) {
  const PlanState st = Fixture();
  const std::string before = Json(st);
  struct Case {
    const char* ops;
    const char* message;
  } cases[] = {
      {R"([{"op":"update_task_def","key":"read","patch":{"duration_min":"long"}}])",
       "patch produced an invalid value: json: field \"duration_min\": cannot read string as integer"},
      {R"([{"op":"update_block","id":"aa000000-0000-4000-8000-000000000001","patch":{"pinned":1}}])",
       "patch produced an invalid value: "},
      {R"([{"op":"update_constraint","id":"3f2b8c1e-0000-4000-8000-000000000001","patch":{"payload":[1]}}])",
       "patch produced an invalid value: "},
      {R"([{"op":"update_plan","patch":{"horizon_days":1.5}}])", "patch produced an invalid value: "},
      {R"([{"op":"add_block","client_id":"x"}])", "add_block without value"},
      {R"([{"op":"add_task_def","key":"x"}])", "add_task_def without value"},
      {R"([{"op":"add_constraint","value":null}])", "add_constraint without value"},
      {R"([{"op":"move_block","id":"aa000000-0000-4000-8000-000000000005","start_utc":"2025-03-05 09:00",
           "end_utc":"2025-03-05T10:00:00Z"}])",
       "invalid timestamp \"2025-03-05 09:00\""},
  };
  // Each failing op is placed after a valid removal, so the test also shows that the earlier
  // change is not kept when a later op fails.
  for (const auto& c : cases) {
    // A good operation first: its change must not leak out either.
    auto ops = Ops(R"([{"op":"remove_block","id":"aa000000-0000-4000-8000-000000000008"}])");
    // Ops returns a temporary vector, so its operations are moved into ops after the valid removal
    // rather than copied.
    for (ApplyOp& op : Ops(c.ops)) ops.push_back(std::move(op));
    auto r = ApplyPatch(ops, st);
    ASSERT_FALSE(r) << c.ops;
    EXPECT_TRUE(Is(r.error(), ErrInvalidInput)) << c.ops;
    // rfind with position 0 returns 0 only when the text starts with the expected prefix. An
    // empty-looking message such as "patch produced an invalid value: " therefore checks only the
    // start, and only the first case pins the parser's detail text.
    EXPECT_EQ(r.error().text().rfind(std::string("engine: invalid input: ") + c.message, 0), 0u)
        << c.ops << " -> " << r.error().text();
    // Compares the serialized fixture with its form taken before the loop, so any change to st by
    // the failing calls shows up here.
    EXPECT_EQ(Json(st), before);
  }

  // The zone matters only once a day has to be computed.
  PlanState bad_zone = st;
  bad_zone.plan.timezone = "Mars/Olympus";
  ASSERT_OK(ApplyPatch(Ops(R"([{"op":"update_plan","patch":{"title":"x"}},
    {"op":"remove_block","id":"aa000000-0000-4000-8000-000000000001","date":"2025-03-03"}])"),
                       bad_zone));
  // Block 5 carries a day marker, so moving it needs its local day to decide whether the marker
  // stays. The unknown zone therefore surfaces only here. The earlier removal resolves by id and
  // never needs a day.
  auto needs_zone = ApplyPatch(
      Ops(R"([{"op":"move_block","id":"aa000000-0000-4000-8000-000000000005","start_utc":"2025-03-06T01:00:00Z",
              "end_utc":"2025-03-06T02:00:00Z"}])"),
      bad_zone);
  ASSERT_FALSE(needs_zone);
  EXPECT_EQ(needs_zone.error().text(), R"(engine: invalid input: unknown time zone "Mars/Olympus")");
}

TEST(ApplyPatch, EmptyZoneMeansShanghai) {
  PlanState st = Fixture();
  // With UTC days the move to 17:00Z on the 4th would land on the 4th and clear the marker.
  // Keeping the 5th shows the empty zone is read as UTC+8, making that instant 01:00 on the 5th.
  st.plan.timezone = "";
  // 2025-03-04T17:00Z is already the 5th in Shanghai: same day, marker kept.
  ASSERT_OK_AND_ASSIGN(const PatchResult r,
                       ApplyPatch(Ops(R"([{"op":"move_block","id":"aa000000-0000-4000-8000-000000000005",
      "start_utc":"2025-03-04T17:00:00Z","end_utc":"2025-03-04T18:00:00Z"}])"),
                                  st));
  EXPECT_EQ(FindBlock(r.state, "aa000000-0000-4000-8000-000000000005")->unavailable_date, "2025-03-05");
}

// When update_block changes a block's times, it clears recurrence_weekday unless the patch sets
// it, and it clears unavailable_date when the local day changes unless the patch sets one. The
// inverse patch lists the old values with keys in alphabetical order, keeps the op's allow_overlap
// flag, and uses null for a field the block did not have, as with notes on block 5.
TEST(ApplyPatch, UpdateBlockDropsRepetitionAndMarkerWhenMovedAndUndoRestoresThem) {
  const PlanState st = Fixture();
  struct Case {
    const char* name;
    const char* ops;
    std::optional<int64_t> weekday;  // after the patch
    // The marker expected after the patch; empty means cleared. In "marker moved within its day",
    // 16:30Z on the 4th is 00:30 on the 5th in Shanghai, so the 5th stays.
    std::string unavailable;
    const char* inverse;
  } cases[] = {
      {"start only, repeating", R"([{"op":"update_block","id":"aa000000-0000-4000-8000-000000000004",
        "patch":{"start_utc":"2025-03-04T01:30:00.000Z"}}])",
       std::nullopt, "",
       R"([{"op":"update_block","id":"aa000000-0000-4000-8000-000000000004",)"
       R"("patch":{"recurrence_weekday":2,"start_utc":"2025-03-04T02:00:00.000Z"}}])"},
      {"end and repetition given", R"([{"op":"update_block","id":"aa000000-0000-4000-8000-000000000004",
        "allow_overlap":true,"patch":{"end_utc":"2025-03-04T04:00:00.000Z","recurrence_weekday":3}}])",
       3, "",
       R"([{"op":"update_block","id":"aa000000-0000-4000-8000-000000000004","allow_overlap":true,)"
       R"("patch":{"end_utc":"2025-03-04T03:00:00.000Z","recurrence_weekday":2}}])"},
      {"marker moved to another day", R"([{"op":"update_block","id":"aa000000-0000-4000-8000-000000000005",
        "patch":{"start_utc":"2025-03-06T01:00:00Z","end_utc":"2025-03-06T02:00:00Z"}}])",
       std::nullopt, "",
       R"([{"op":"update_block","id":"aa000000-0000-4000-8000-000000000005","patch":{"end_utc":)"
       R"("2025-03-05T02:00:00.000Z","start_utc":"2025-03-05T01:00:00.000Z","unavailable_date":"2025-03-05"}}])"},
      {"marker moved within its day", R"([{"op":"update_block","id":"aa000000-0000-4000-8000-000000000005",
        "patch":{"start_utc":"2025-03-04T16:30:00Z"}}])",
       std::nullopt, "2025-03-05",
       R"([{"op":"update_block","id":"aa000000-0000-4000-8000-000000000005","patch":{"start_utc":)"
       R"("2025-03-05T01:00:00.000Z"}}])"},
      {"marker with a new marker", R"([{"op":"update_block","id":"aa000000-0000-4000-8000-000000000005",
        "patch":{"start_utc":"2025-03-06T01:00:00Z","unavailable_date":"2025-03-06","notes":null}}])",
       std::nullopt, "2025-03-06",
       R"([{"op":"update_block","id":"aa000000-0000-4000-8000-000000000005","patch":{"notes":null,"start_utc":)"
       R"("2025-03-05T01:00:00.000Z","unavailable_date":"2025-03-05"}}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(const PatchResult r, ApplyPatch(Ops(c.ops), st));
    // Re-parses the case's ops only to learn which block id the case targets.
    const Block* b = FindBlock(r.state, Ops(c.ops)[0].id);
    EXPECT_EQ(b->recurrence_weekday, c.weekday);
    EXPECT_EQ(b->unavailable_date, c.unavailable);
    // The inverse is compared as exact JSON, so key order and the null for absent fields are part
    // of what is checked.
    EXPECT_EQ(Json(r.inverse_ops), c.inverse);
    EXPECT_EQ(Json(Undo(r)), Json(st));
  }
}

// move_block sets the origin to "manual" unless the op gives one, and drops the repetition unless
// the op gives a weekday. It keeps the day marker only if the new start is on the same local day.
// For example, 10:00Z on the 5th is 18:00 on the 5th local and keeps it, while 16:00Z is 00:00 on
// the 6th and clears it. A marker given in the op is used instead. No move needs a reschedule.
TEST(ApplyPatch, MoveBlockSetsOriginRepetitionAndMarker) {
  const PlanState st = Fixture();
  struct Case {
    const char* name;
    const char* op;
    const char* origin;
    std::optional<int64_t> weekday;
    std::string unavailable;
  } cases[] = {
      {"engine block becomes manual", R"({"op":"move_block","id":"aa000000-0000-4000-8000-000000000001",
        "start_utc":"2025-03-03T12:00:00Z","end_utc":"2025-03-03T12:30:00Z"})",
       "manual", std::nullopt, ""},
      {"given origin and weekday", R"({"op":"move_block","id":"aa000000-0000-4000-8000-000000000001",
        "start_utc":"2025-03-03T12:00:00Z","end_utc":"2025-03-03T12:30:00Z","origin":"fixed","recurrence_weekday":0})",
       "fixed", 0, ""},
      {"repetition dropped when not given", R"({"op":"move_block","id":"aa000000-0000-4000-8000-000000000004",
        "start_utc":"2025-03-04T05:00:00Z","end_utc":"2025-03-04T06:00:00Z"})",
       "manual", std::nullopt, ""},
      {"marker kept on the same local day", R"({"op":"move_block","id":"aa000000-0000-4000-8000-000000000005",
        "start_utc":"2025-03-05T10:00:00Z","end_utc":"2025-03-05T11:00:00Z"})",
       "manual", std::nullopt, "2025-03-05"},
      {"marker cleared on another local day", R"({"op":"move_block","id":"aa000000-0000-4000-8000-000000000005",
        "start_utc":"2025-03-05T16:00:00Z","end_utc":"2025-03-05T17:00:00Z"})",
       "manual", std::nullopt, ""},
      {"marker given", R"({"op":"move_block","id":"aa000000-0000-4000-8000-000000000005",
        "start_utc":"2025-03-05T16:00:00Z","end_utc":"2025-03-05T17:00:00Z","unavailable_date":"2025-03-06"})",
       "manual", std::nullopt, "2025-03-06"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ApplyOp op = FromJson<ApplyOp>(c.op);
    ASSERT_OK_AND_ASSIGN(const PatchResult r, ApplyPatch({op}, st));
    const Block* b = FindBlock(r.state, op.id);
    EXPECT_EQ(b->start_utc, op.start_utc);
    EXPECT_EQ(b->end_utc, op.end_utc);
    EXPECT_EQ(b->origin, c.origin);
    EXPECT_EQ(b->recurrence_weekday, c.weekday);
    EXPECT_EQ(b->unavailable_date, c.unavailable);
    EXPECT_FALSE(r.requiresReschedule);
    EXPECT_EQ(Json(Undo(r)), Json(st));
  }
}

// Hints (date, title, task_key) decide which block an op acts on. If the named block matches the
// hints, it is used. Otherwise, if exactly one block matches, that block is used. If two or more
// match, the named id is kept. If nothing matches and the id is unknown, the op is listed as
// missing. The last case finds block 3 by the 4th, its local day, although its UTC start is on the
// 3rd.
TEST(ApplyPatch, HintsPointStaleIdsAtTheOneMatchingBlock) {
  const PlanState st = Fixture();
  struct Case {
    const char* name;
    const char* op;
    const char* target;  // the block acted on; empty: none (unresolved)
  } cases[] = {
      {"stale id, date and title match one", R"({"op":"move_block","id":"aa000000-0000-4000-8000-000000000008",
        "date":"2025-03-03","title":"阅读","start_utc":"2025-03-03T12:00:00Z","end_utc":"2025-03-03T12:30:00Z"})",
       "aa000000-0000-4000-8000-000000000001"},
      {"unknown id, task hint matches one", R"({"op":"move_block","id":"gone","task_key":"work",
        "start_utc":"2025-03-03T12:00:00Z","end_utc":"2025-03-03T12:30:00Z"})",
       "aa000000-0000-4000-8000-000000000008"},
      {"named block matches: kept", R"({"op":"move_block","id":"aa000000-0000-4000-8000-000000000002",
        "title":"阅读","start_utc":"2025-03-03T12:00:00Z","end_utc":"2025-03-03T12:30:00Z"})",
       "aa000000-0000-4000-8000-000000000002"},
      {"two match: id kept", R"({"op":"move_block","id":"aa000000-0000-4000-8000-000000000008",
        "task_key":"read","start_utc":"2025-03-03T12:00:00Z","end_utc":"2025-03-03T12:30:00Z"})",
       "aa000000-0000-4000-8000-000000000008"},
      {"none match: unresolved", R"({"op":"move_block","id":"gone","title":"没有",
        "start_utc":"2025-03-03T12:00:00Z","end_utc":"2025-03-03T12:30:00Z"})",
       ""},
      {"local day, not UTC day", R"({"op":"move_block","id":"x","date":"2025-03-04","task_key":"run",
        "start_utc":"2025-03-03T12:00:00Z","end_utc":"2025-03-03T12:30:00Z"})",
       "aa000000-0000-4000-8000-000000000003"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ApplyOp op = FromJson<ApplyOp>(c.op);
    ASSERT_OK_AND_ASSIGN(const PatchResult r, ApplyPatch({op}, st));
    // An empty target marks the case expected to stay unresolved; it reports the op's own id, not
    // a hinted one.
    if (std::string(c.target).empty()) {
      EXPECT_EQ(r.missing, std::vector<std::string>{"block:" + op.id});
      continue;
    }
    EXPECT_TRUE(r.missing.empty());
    EXPECT_EQ(FindBlock(r.state, c.target)->start_utc, op.start_utc);
    // The inverse names the block actually changed, so an undo goes to the hinted block and not to
    // the stale id.
    EXPECT_EQ(r.inverse_ops.at(0).id, c.target);
  }

  // Without a usable zone the day is the start's first ten characters.
  PlanState no_zone = st;
  no_zone.plan.timezone = "Nowhere/Zone";
  // In Shanghai block 3 lies on the 4th, so matching it with the 3rd shows the UTC prefix is used.
  // Hint matching with a bad zone also does not fail the call, unlike the marked-block move above.
  ASSERT_OK_AND_ASSIGN(
      const PatchResult r,
      ApplyPatch(Ops(R"([{"op":"remove_block","id":"x","date":"2025-03-03","task_key":"run"}])"), no_zone));
  EXPECT_TRUE(r.missing.empty());
  EXPECT_EQ(FindBlock(r.state, "aa000000-0000-4000-8000-000000000003"), nullptr);
}

// Removing a task removes its unpinned blocks and keeps pinned ones. The inverse re-adds the
// removed blocks before the task, without their ids. The task is re-added without deadline,
// earliest_start and depends_on, and with splittable and sort_order written out.
TEST(ApplyPatch, RemovingATaskKeepsItsPinnedBlocks) {
  const PlanState st = Fixture();
  ASSERT_OK_AND_ASSIGN(const PatchResult r, ApplyPatch(Ops(R"([{"op":"remove_task_def","key":"read"}])"), st));
  EXPECT_TRUE(std::none_of(r.state.task_defs.begin(), r.state.task_defs.end(),
                           [](const TaskDef& t) { return t.key == "read"; }));
  EXPECT_EQ(FindBlock(r.state, "aa000000-0000-4000-8000-000000000001"), nullptr);
  EXPECT_NE(FindBlock(r.state, "aa000000-0000-4000-8000-000000000002"), nullptr);  // pinned
  // Only block 1 goes: block 2 is pinned, and block 7, although parallel with block 1, has no
  // task_key.
  EXPECT_EQ(r.state.blocks.size(), st.blocks.size() - 1);
  EXPECT_TRUE(r.requiresReschedule);
  // The block comes back first, under a new id; the task without its day
  // bounds and dependencies.
  EXPECT_EQ(Json(r.inverse_ops),
            R"([{"op":"add_block","value":{"title":"阅读","category":"reading","start_utc":"2025-03-03T11:00:00.000Z",)"
            R"("end_utc":"2025-03-03T11:30:00.000Z","pinned":false,"origin":"engine","task_key":"read"}},)"
            R"({"op":"add_task_def","value":{"key":"read","title":"阅读","category":"reading","duration_min":30,)"
            R"("frequency":{"type":"daily"},"splittable":false,"sort_order":0,"notes":"n","weekdays":[1,3]}}])");
}

// Added constraints default to source "ai" and enabled true, keep unknown payload fields such as
// "zz", and get "ai-c-N" ids in op order. Here c-9 is added and removed in the same call, and the
// upper-case id removes the disabled constraint, leaving 3 + 3 - 2 = 4.
TEST(ApplyPatch, ConstraintsDefaultsAndUndoIds) {
  const PlanState st = Fixture();
  ASSERT_OK_AND_ASSIGN(const PatchResult r, ApplyPatch(Ops(R"([
    {"op":"add_constraint","value":{"type":"buffer","minutes":0,"zz":true}},
    {"op":"add_constraint","client_id":"c-9","source":"user","enabled":false,"value":{"type":"daily_cap"}},
    {"op":"add_constraint","value":{"type":"mutex"}},
    {"op":"remove_constraint","id":"3F2B8C1E-0000-4000-8000-000000000002"},
    {"op":"remove_constraint","id":"c-9"}])"),
                                                       st));
  const auto& cs = r.state.constraints;
  ASSERT_EQ(cs.size(), 4u);
  EXPECT_EQ(Json(cs[2]), R"({"id":"ai-c-0","payload":{"type":"buffer","minutes":0,"zz":true},"source":"ai","enabled":true})");
  EXPECT_EQ(cs[3].id, "ai-c-1");
  // The inverse is reversed. Re-adding c-9 carries no client_id, while the removed UUID-shaped
  // constraint comes back with its id as client_id. The two auto ids are removed last-first.
  EXPECT_EQ(Json(r.inverse_ops),
            R"([{"op":"add_constraint","source":"user","enabled":false,"value":{"type":"daily_cap"}},)"
            R"({"op":"add_constraint","client_id":"3F2B8C1E-0000-4000-8000-000000000002","source":"ai","enabled":false,)"
            R"("value":{"type":"daily_cap","category":"fitness","max_minutes":60}},)"
            R"({"op":"remove_constraint","id":"ai-c-1"},{"op":"remove_constraint","id":"c-9"},)"
            R"({"op":"remove_constraint","id":"ai-c-0"}])");
}

// clear_plan empties tasks, constraints and blocks but leaves the plan record unchanged, and needs
// no reschedule. Its inverse holds one add per record.
TEST(ApplyPatch, ClearPlanEmptiesEverythingAndUndoReAddsIt) {
  PlanState st = Fixture();
  st.blocks[0].id = "eng-3";  // not a UUID: comes back under a new id
  ASSERT_OK_AND_ASSIGN(const PatchResult r, ApplyPatch(Ops(R"([{"op":"clear_plan"}])"), st));
  EXPECT_TRUE(r.state.task_defs.empty() && r.state.constraints.empty() && r.state.blocks.empty());
  EXPECT_EQ(Json(r.state.plan), Json(st.plan));
  EXPECT_FALSE(r.requiresReschedule);
  ASSERT_EQ(r.inverse_ops.size(), st.task_defs.size() + st.constraints.size() + st.blocks.size());
  // Reversed as a whole: blocks first, the last one leading.
  EXPECT_EQ(r.inverse_ops.front().client_id, st.blocks.back().id);
  // The op at this index re-adds the first original block, "eng-3". Since that id is not a UUID,
  // the op carries no client_id.
  EXPECT_EQ(r.inverse_ops[st.blocks.size() - 1].op, "add_block");
  EXPECT_EQ(r.inverse_ops[st.blocks.size() - 1].client_id, "");
  // Tasks come last in the inverse, led by the last task, so the final op re-adds the first task.
  EXPECT_EQ(r.inverse_ops.back().task_def->key, st.task_defs.front().key);

  const PlanState undone = Undo(r);
  ASSERT_EQ(undone.blocks.size(), st.blocks.size());
  // Re-adding in reverse order also reverses the block list, and the non-UUID block receives the
  // first auto id.
  EXPECT_EQ(undone.blocks.front().id, st.blocks.back().id);
  EXPECT_EQ(undone.blocks.back().id, "ai-b-0");
  // The cleared task comes back without its deadline, as a task removal's undo does.
  EXPECT_EQ(undone.task_defs.back().deadline, "");
}

// When a call removes a marked block, or a shared block covering a day, and then adds a manual
// block without a task that overlaps it, the new block inherits the day marker. Blocks that only
// touch (02:00 after an 01:00 to 02:00 block), engine blocks, task blocks and replacements of
// unmarked blocks get none. The removal may be found through hints.
TEST(ApplyPatch, ReplacementOfAWholeDayBlockKeepsTheDayMarked) {
  const PlanState st = Fixture();
  struct Case {
    const char* name;
    const char* ops;
    const char* marked;  // unavailable_date of the added block
  } cases[] = {
      {"marked block replaced", R"([{"op":"remove_block","id":"aa000000-0000-4000-8000-000000000005"},
        {"op":"add_block","client_id":"n","value":{"title":"请假","start_utc":"2025-03-05T01:30:00Z",
         "end_utc":"2025-03-05T03:00:00Z"}}])",
       "2025-03-05"},
      {"shared all-day block replaced", R"([{"op":"remove_block","id":"aa000000-0000-4000-8000-000000000006"},
        {"op":"add_block","client_id":"n","value":{"title":"出差","start_utc":"2025-03-06T04:00:00Z",
         "end_utc":"2025-03-06T05:00:00Z","origin":"fixed"}}])",
       "2025-03-06"},
      {"no overlap", R"([{"op":"remove_block","id":"aa000000-0000-4000-8000-000000000005"},
        {"op":"add_block","client_id":"n","value":{"title":"x","start_utc":"2025-03-05T02:00:00Z",
         "end_utc":"2025-03-05T03:00:00Z"}}])",
       ""},
      {"engine block", R"([{"op":"remove_block","id":"aa000000-0000-4000-8000-000000000005"},
        {"op":"add_block","client_id":"n","value":{"title":"x","start_utc":"2025-03-05T01:30:00Z",
         "end_utc":"2025-03-05T03:00:00Z","origin":"engine"}}])",
       ""},
      {"task block", R"([{"op":"remove_block","id":"aa000000-0000-4000-8000-000000000005"},
        {"op":"add_block","client_id":"n","value":{"title":"x","start_utc":"2025-03-05T01:30:00Z",
         "end_utc":"2025-03-05T03:00:00Z","task_key":"run"}}])",
       ""},
      {"ordinary block removed", R"([{"op":"remove_block","id":"aa000000-0000-4000-8000-000000000004"},
        {"op":"add_block","client_id":"n","value":{"title":"x","start_utc":"2025-03-04T02:00:00Z",
         "end_utc":"2025-03-04T03:00:00Z"}}])",
       ""},
      {"found through hints", R"([{"op":"remove_block","id":"old","date":"2025-03-05","title":"请假"},
        {"op":"add_block","client_id":"n","value":{"title":"请假","start_utc":"2025-03-05T01:30:00Z",
         "end_utc":"2025-03-05T03:00:00Z"}}])",
       "2025-03-05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ops = Ops(c.ops);
    const std::string ops_before = Json(ops);
    ASSERT_OK_AND_ASSIGN(const PatchResult r, ApplyPatch(ops, st));
    EXPECT_TRUE(r.missing.empty());
    EXPECT_EQ(FindBlock(r.state, "n")->unavailable_date, c.marked);
    // ApplyPatch must not rewrite the caller's operations, such as filling in resolved ids or
    // defaults.
    EXPECT_EQ(Json(ops), ops_before);  // the caller's operations stay as they were
  }
}

TEST(ApplyPatch, ASharedBlockMarksItsDayOnlyWhenItCoversTheDefaultDay) {
  // Local 07:00 and 23:00 on 2025-03-06 are 23:00 the day before and 15:00 UTC.
  struct Case {
    const char* name;
    const char* start;
    const char* end;
    const char* marked;  // unavailable_date of the block added in its place
  } cases[] = {
      {"07:00 to 23:00", "2025-03-05T23:00:00.000Z", "2025-03-06T15:00:00.000Z", "2025-03-06"},
      {"06:59 to 23:01", "2025-03-05T22:59:00.000Z", "2025-03-06T15:01:00.000Z", "2025-03-06"},
      {"07:01 to 23:00", "2025-03-05T23:01:00.000Z", "2025-03-06T15:00:00.000Z", ""},
      {"07:00 to 22:59", "2025-03-05T23:00:00.000Z", "2025-03-06T14:59:00.000Z", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanState st = Fixture();
    // Index 5 is the sixth fixture block, the shared one; the ASSERT guards against the fixture
    // being reordered.
    Block& shared = st.blocks[5];
    ASSERT_EQ(shared.notes, kSharedNotes);
    shared.start_utc = c.start;
    shared.end_utc = c.end;
    ASSERT_OK_AND_ASSIGN(const PatchResult r, ApplyPatch(Ops(R"([{"op":"remove_block","id":")" + shared.id + R"("},
        {"op":"add_block","client_id":"n","value":{"title":"出差","start_utc":"2025-03-06T04:00:00Z",
         "end_utc":"2025-03-06T05:00:00Z"}}])"),
                                                         st));
    EXPECT_EQ(FindBlock(r.state, "n")->unavailable_date, c.marked);
  }
}

// A block with every field set must survive removal and undo unchanged, even when the undo travels
// as JSON.
TEST(ApplyPatch, EveryFieldOfARemovedBlockComesBackWithUndo) {
  PlanState st = Fixture();
  const Block full = FromJson<Block>(R"({"id":"aa000000-0000-4000-8000-0000000000ff","task_key":"run","title":"跑步",
    "category":"fitness","start_utc":"2025-03-07T23:00:00.000Z","end_utc":"2025-03-07T23:45:00.000Z",
    "priority":"high","pinned":true,"origin":"manual","notes":"慢跑","recurrence_weekday":6,
    "unavailable_date":"2025-03-08","status":"partial","completed_at":"2025-03-08T00:00:00.000Z",
    "actual_duration_min":30,"progress_updated_at":"2025-03-08T00:05:00.000Z",
    "parallel_with":["aa000000-0000-4000-8000-000000000003"]})");
  const std::string json = Json(full);
  // Looks for the quoted key followed by a colon in the serialized block, so a field left at its
  // default and therefore not written fails the check.
  auto CheckSet = [&](std::string_view key) { EXPECT_TRUE(json.contains("\"" + std::string(key) + "\":")) << key; };
  // A field added to Block later must be set here too.
  std::apply([&](const auto&... f) { (CheckSet(f.key), ...); }, jsjson::Fields<Block>::list);
  st.blocks.push_back(full);

  ASSERT_OK_AND_ASSIGN(const PatchResult removed,
                       ApplyPatch(Ops(R"([{"op":"remove_block","id":"aa000000-0000-4000-8000-0000000000ff"}])"), st));
  ASSERT_EQ(FindBlock(removed.state, full.id), nullptr);
  // The page keeps the undo as JSON and sends it back.
  ASSERT_OK_AND_ASSIGN(const PatchResult undone, ApplyPatch(Ops(Json(removed.inverse_ops)), removed.state));
  const Block* back = FindBlock(undone.state, full.id);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Json(*back), json);
}

// A null in a patch clears a field, as with deadline becoming "". An empty array empties weekdays.
// An unknown key is accepted and returns as null in the inverse. Fields not named, such as
// earliest_start, stay. A constraint payload is replaced whole, and its typed fields, such as
// date, are read from the new payload.
TEST(ApplyPatch, FieldPatchesOfTasksConstraintsAndPlan) {
  const PlanState st = Fixture();
  ASSERT_OK_AND_ASSIGN(const PatchResult r, ApplyPatch(Ops(R"([
    {"op":"update_task_def","key":"read","patch":{"deadline":null,"duration_min":40,"weekdays":[],"unknown":1}},
    {"op":"update_constraint","id":"3f2b8c1e-0000-4000-8000-000000000001",
     "patch":{"payload":{"type":"busy_window","date":"2025-03-04","start":"08:00","end":"09:00"},"enabled":false}},
    {"op":"update_plan","patch":{"title":"夏季","source_template_id":"tpl"}}])"),
                                                       st));
  const TaskDef& t = r.state.task_defs[0];
  EXPECT_EQ(t.deadline, "");
  EXPECT_EQ(t.duration_min, 40);
  EXPECT_TRUE(t.weekdays.empty());
  EXPECT_EQ(t.earliest_start, "2025-03-04");
  EXPECT_EQ(Json(r.state.constraints[0]),
            R"({"id":"3f2b8c1e-0000-4000-8000-000000000001","payload":{"type":"busy_window","date":"2025-03-04",)"
            R"("start":"08:00","end":"09:00"},"source":"user","enabled":false})");
  EXPECT_EQ(r.state.constraints[0].payload.date, "2025-03-04");
  EXPECT_EQ(r.state.plan.source_template_id, "tpl");
  // The inverse runs last op first, and each patch lists old values by key in alphabetical order,
  // including the payload's extra field.
  EXPECT_EQ(Json(r.inverse_ops),
            R"([{"op":"update_plan","patch":{"source_template_id":null,"title":"春季计划"}},)"
            R"({"op":"update_constraint","id":"3f2b8c1e-0000-4000-8000-000000000001","patch":{"enabled":true,)"
            R"("payload":{"type":"busy_window","weekday":1,"start":"09:00","end":"12:00","label":"上课","extra":{"x":1}}}},)"
            R"({"op":"update_task_def","key":"read","patch":{"deadline":"2025-03-09","duration_min":30,)"
            R"("unknown":null,"weekdays":[1,3]}}])");
  EXPECT_EQ(Json(Undo(r)), Json(st));
}

// ---- Undo as a property over generated operation sequences ----

class OpGenerator {
 public:
  // Starts from the same Fixture() the test uses, so the ids it records are the ones the state
  // holds when the sequence is applied.
  explicit OpGenerator(unsigned seed) : rng_(seed) {
    const PlanState st = Fixture();
    for (const TaskDef& t : st.task_defs) tasks_.push_back(t.key);
    for (const Constraint& c : st.constraints) constraints_.push_back(c.id);
    for (const Block& b : st.blocks) blocks_.push_back({b.id, b.task_key, !b.unavailable_date.empty()});
  }

  // Builds the ops one after another; each op can target records added by earlier ops because Next
  // records their ids.
  std::vector<ApplyOp> Sequence(size_t n, bool allow_clear) {
    std::vector<ApplyOp> ops;
    for (size_t i = 0; i < n; ++i) ops.push_back(Next(allow_clear));
    return ops;
  }

 private:
  // marked records whether the block carried a day marker when recorded; blocks added by the
  // generator are recorded unmarked.
  struct BlockRef {
    std::string id;
    std::string task;
    bool marked;
  };

  // Uniform over 0 to n - 1; n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Coin() { return Pick(2) == 0; }
  template <class T>
  const T& Any(const std::vector<T>& v) {
    return v[Pick(static_cast<int>(v.size()))];
  }
  // Shares fresh_ with the task keys, so each UUID and task key made by one generator is distinct;
  // the first UUID ends in 000000000001.
  std::string Uuid() { return fmt::format("bb000000-0000-4000-8000-{:012d}", ++fresh_); }
  // An instant on one of the horizon's days at a whole quarter hour.
  std::string Instant(int day, int quarter) {
    // Minute quarter * 15 of local day 3 + day; quarter 24 is 06:00. value() gives up on a failed
    // conversion, which the fixed zone and dates do not cause here.
    auto r = UTCAt(fmt::format("2025-03-{:02d}", 3 + day), quarter * 15, "Asia/Shanghai");
    return r.value();
  }
  std::pair<std::string, std::string> Span() {
    // Starts fall between quarter 24 and 83 (06:00 to 20:45) and last 1 to 12 quarters, so the
    // latest end is quarter 95, 23:45, and a span never crosses local midnight.
    const int day = Pick(7), q = 24 + Pick(60);
    return {Instant(day, q), Instant(day, q + 1 + Pick(12))};
  }
  // A block to act on. Its task is never removed afterwards: the undo of a
  // task removal re-adds the task's blocks under new ids, which the undo of
  // the earlier block operation no longer finds.
  BlockRef Target() {
    // One pick in twelve targets an id that does not exist, to exercise unresolved ops.
    if (blocks_.empty() || Pick(12) == 0) return {"missing-block", "", false};
    const BlockRef& ref = Any(blocks_);
    if (!ref.task.empty()) edited_tasks_.insert(ref.task);
    return ref;
  }
  std::string BlockId() { return Target().id; }

  ApplyOp Next(bool allow_clear) {
    static const char* kinds[] = {"add_block",   "remove_block",      "move_block",        "update_block",
                                  "add_task_def", "remove_task_def",  "update_task_def",   "add_constraint",
                                  "remove_constraint", "update_constraint", "update_plan", "reschedule",
                                  "noop",        "clear_plan"};
    // Ids a call makes ("ai-b-0") are made again, from 0, by the undo call,
    // where a task removal or a clearing re-adds records without their ids:
    // once such an id is in play, neither follows.
    const int n = allow_clear && !auto_ids_ ? 14 : 13;
    ApplyOp op;
    op.op = kinds[Pick(n)];
    // Replacing the kind keeps the random draw count the same, so the rest of the sequence for a
    // seed does not shift.
    if (op.op == "remove_task_def" && auto_ids_) op.op = "noop";
    if (op.op == "add_block") {
      ManualBlock b;
      b.title = Any(std::vector<std::string>{"会议", "阅读", "跑步", "请假"});
      std::tie(b.start_utc, b.end_utc) = Span();
      b.category = "life";
      b.pinned = Coin();
      // The empty origin leaves the default to ApplyPatch.
      b.origin = Any(std::vector<std::string>{"", "manual", "engine", "fixed"});
      if (Pick(3) == 0) {
        b.task_key = Any(tasks_);
        edited_tasks_.insert(b.task_key);
      }
      if (Pick(4) == 0) b.recurrence_weekday = Pick(7);
      if (Pick(4) == 0) b.notes = "备注";
      // BlockId may pick "missing-block", so parallel_with can name a block that does not exist.
      if (Pick(5) == 0) b.parallel_with = {BlockId()};
      op.block = b;
      op.client_id = Coin() ? Uuid() : "";
      // Once an auto id is used, clear_plan and task removals are no longer drawn for the rest of
      // the sequence.
      auto_ids_ = auto_ids_ || op.client_id.empty();
      // Predicts the id ApplyPatch will assign: "ai-b-N" counted per call, as the first test
      // shows, and the whole sequence is one call.
      blocks_.push_back(
          {op.client_id.empty() ? "ai-b-" + std::to_string(auto_blocks_++) : op.client_id, b.task_key, false});
    } else if (op.op == "remove_block") {
      op.id = BlockId();
      if (Pick(4) == 0) op.title = "阅读";
    } else if (op.op == "move_block") {
      const BlockRef ref = Target();
      op.id = ref.id;
      std::tie(op.start_utc, op.end_utc) = Span();
      if (Coin()) op.origin = Any(std::vector<std::string>{"manual", "fixed", "engine"});
      if (Coin()) op.recurrence_weekday = Pick(7);
      // A new marker is only given to blocks that had one.
      if (ref.marked && Coin()) op.unavailable_date = fmt::format("2025-03-{:02d}", 3 + Pick(7));
    } else if (op.op == "update_block") {
      op.id = BlockId();
      op.allow_overlap = Coin();
      Patch p;
      auto [s, e] = Span();
      // Patch values are raw JSON text, so strings are quoted through Json and "null" clears the
      // field.
      if (Coin()) p.values["start_utc"] = Json(s);
      if (Coin()) p.values["end_utc"] = Json(e);
      if (Coin()) p.values["title"] = R"("改过")";
      if (Pick(3) == 0) p.values["notes"] = Coin() ? "null" : R"("note")";
      if (Pick(3) == 0) p.values["pinned"] = Coin() ? "true" : "false";
      if (Pick(3) == 0) p.values["status"] = Coin() ? "null" : R"("completed")";
      if (Pick(4) == 0) p.values["recurrence_weekday"] = Coin() ? "null" : std::to_string(Pick(7));
      if (Pick(4) == 0) p.values["unavailable_date"] = Coin() ? "null" : R"("2025-03-06")";
      if (Pick(4) == 0) p.values["parallel_with"] = R"(["aa000000-0000-4000-8000-000000000003"])";
      if (Pick(6) == 0) p.values["unknown_key"] = "[1,{}]";
      op.patch = p;
    } else if (op.op == "add_task_def") {
      TaskDef t;
      // fresh_ makes the key distinct from the fixture's keys and from earlier generated ones.
      t.key = "k" + std::to_string(++fresh_);
      t.title = "新任务";
      t.duration_min = 15 * (1 + Pick(4));
      t.frequency.type = "daily";
      // Day bounds and dependencies survive only as long as the task is
      // never removed.
      t.deadline = "2025-03-09";
      t.depends_on = {"run"};
      op.task_def = t;
      tasks_.push_back(t.key);
    } else if (op.op == "remove_task_def" || op.op == "update_task_def") {
      // One pick in ten, or an empty list, targets a task that does not exist.
      op.key = Pick(10) == 0 || tasks_.empty() ? "missing-task" : Any(tasks_);
      // A task whose blocks were edited is never removed; the comment on Target gives the reason.
      if (op.op == "remove_task_def" && edited_tasks_.contains(op.key)) op.key = "missing-task";
      if (op.op == "update_task_def") {
        Patch p;
        if (Coin()) p.values["duration_min"] = std::to_string(10 * (1 + Pick(9)));
        if (Coin()) p.values["deadline"] = Coin() ? "null" : R"("2025-03-08")";
        if (Coin()) p.values["frequency"] = R"({"type":"per_week","count":2})";
        if (Pick(3) == 0) p.values["depends_on"] = Coin() ? "null" : R"(["work"])";
        if (Pick(3) == 0) p.values["priority"] = R"("low")";
        op.patch = p;
      }
    } else if (op.op == "add_constraint") {
      op.payload = FromJson<ConstraintPayload>(Any(std::vector<std::string>{
          R"({"type":"busy_window","date":"2025-03-05","start":"13:00","end":"14:00","label":"看病"})",
          R"({"type":"preferred_period","task_key":"run","period":"morning","start":"07:00","x-extra":[1]})",
          R"({"type":"daily_cap","category":"reading","max_minutes":90})"}));
      // Clearing raw leaves only the typed payload fields, so both forms of payload pass through
      // add and undo.
      if (Coin()) op.payload->raw.clear();  // built in memory
      op.client_id = Coin() ? Uuid() : "";
      auto_ids_ = auto_ids_ || op.client_id.empty();
      op.source = Coin() ? "user" : "";
      if (Coin()) op.enabled = Coin();
      // Predicts the "ai-c-N" id ApplyPatch assigns to an add without client_id.
      constraints_.push_back(op.client_id.empty() ? "ai-c-" + std::to_string(auto_constraints_++) : op.client_id);
    } else if (op.op == "remove_constraint" || op.op == "update_constraint") {
      op.id = Pick(10) == 0 || constraints_.empty() ? "missing-constraint" : Any(constraints_);
      if (op.op == "update_constraint") {
        Patch p;
        if (Coin()) p.values["enabled"] = Coin() ? "true" : "false";
        if (Coin()) p.values["payload"] = R"({"type":"buffer","minutes":15})";
        if (Pick(3) == 0) p.values["source"] = R"("user")";
        op.patch = p;
      }
    } else if (op.op == "update_plan") {
      Patch p;
      if (Coin()) p.values["title"] = R"("另一个")";
      // Horizon changes of 1 to 30 days; the inverse must restore the original 7.
      if (Coin()) p.values["horizon_days"] = std::to_string(1 + Pick(30));
      if (Pick(3) == 0) p.values["status"] = "null";
      op.patch = p;
    } else if (op.op == "reschedule") {
      op.scope = Coin() ? "all" : "";
    }
    return op;
  }

  std::mt19937 rng_;
  std::vector<std::string> tasks_;
  std::vector<std::string> constraints_;
  std::vector<BlockRef> blocks_;
  // Tasks reached through a block op; later removals of these are turned into "missing-task".
  std::set<std::string> edited_tasks_;
  // Set once any add without client_id is generated; it never resets within a generator.
  bool auto_ids_ = false;
  // One counter for UUIDs and task keys.
  int fresh_ = 0;
  int auto_blocks_ = 0;
  int auto_constraints_ = 0;
};

// What an undo cannot give back, taken out of both sides: the order of
// records (a re-added one goes to the end), the day bounds and dependencies
// of a removed task, the ids of blocks that went with their task, and the
// day marker that a re-added shared all-day block takes over from the block
// that replaced it. One line per record, sorted.
std::vector<std::string> Comparable(PlanState st, const std::vector<ApplyOp>& ops) {
  // Keys of every removed task in the sequence, whether or not the removal resolved.
  std::set<std::string> removed_tasks;
  bool cleared = false;
  for (const ApplyOp& op : ops) {
    if (op.op == "remove_task_def") removed_tasks.insert(op.key);
    cleared = cleared || op.op == "clear_plan";
  }
  std::vector<std::string> lines{"plan " + Json(st.plan)};
  for (TaskDef& t : st.task_defs) {
    // The stripping is applied to both sides, so a removed task's day bounds compare equal even
    // though the undo drops them.
    if (cleared || removed_tasks.contains(t.key)) {
      t.deadline.clear();
      t.earliest_start.clear();
      t.depends_on.clear();
    }
    lines.push_back("task " + Json(t));
  }
  for (const Constraint& c : st.constraints) lines.push_back("constraint " + Json(c));
  for (Block& b : st.blocks) {
    // Unpinned blocks of a removed task come back under new ids, so their ids are blanked on both
    // sides.
    if (removed_tasks.contains(b.task_key) && !b.pinned) b.id.clear();
    // A shared block whose marker equals its own local start day loses the marker on both sides,
    // since it may have come back from the block that replaced it.
    if (b.notes == kSharedNotes && b.task_key.empty() && b.unavailable_date == LocalDay(b.start_utc, "Asia/Shanghai"))
      b.unavailable_date.clear();
    lines.push_back("block " + Json(b));
  }
  // Sorting makes the comparison ignore record order and gives set_difference the sorted input it
  // requires.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The records only one side has; empty when both hold the same.
std::string Difference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  std::vector<std::string> extra, lost;
  // The inputs are Comparable's sorted lines; duplicated lines are matched one for one.
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(lost));
  std::string out;
  for (const auto& l : lost) out += "\n  lost:  " + l;
  for (const auto& l : extra) out += "\n  extra: " + l;
  return out;
}

// Sequences through the paths a random one seldom takes, then random ones.
std::vector<std::vector<ApplyOp>> UndoTable() {
  std::vector<std::vector<ApplyOp>> table = {
      Ops(R"([{"op":"remove_block","id":"aa000000-0000-4000-8000-000000000006"},
        {"op":"add_block","client_id":"n1","value":{"title":"出差","start_utc":"2025-03-06T04:00:00Z",
         "end_utc":"2025-03-06T05:00:00Z"}}])"),
      Ops(R"([{"op":"remove_block","id":"x","date":"2025-03-05","title":"请假"},
        {"op":"add_block","client_id":"n1","value":{"title":"请假","start_utc":"2025-03-05T01:30:00Z",
         "end_utc":"2025-03-05T03:00:00Z"}}])"),
      Ops(R"([{"op":"move_block","id":"aa000000-0000-4000-8000-000000000008","date":"2025-03-03","title":"阅读",
         "start_utc":"2025-03-05T12:00:00Z","end_utc":"2025-03-05T12:30:00Z"},
        {"op":"update_block","id":"aa000000-0000-4000-8000-000000000004","patch":{"start_utc":"2025-03-05T02:00:00Z"}},
        {"op":"update_block","id":"aa000000-0000-4000-8000-000000000005","patch":{"start_utc":"2025-03-06T01:00:00Z"}},
        {"op":"move_block","id":"aa000000-0000-4000-8000-000000000005","start_utc":"2025-03-07T01:00:00Z",
         "end_utc":"2025-03-07T02:00:00Z","unavailable_date":"2025-03-07"}])"),
      Ops(R"([{"op":"update_task_def","key":"read","patch":{"deadline":null}},{"op":"remove_task_def","key":"read"},
        {"op":"add_constraint","value":{"type":"buffer","minutes":0}},{"op":"clear_plan"}])"),
  };
  // Seed s gives 1 + s % 12 ops, so lengths run from 1 to 12, and clear_plan is allowed for every
  // fifth seed.
  for (unsigned seed = 1; seed <= 400; ++seed) table.push_back(OpGenerator(seed).Sequence(1 + seed % 12, seed % 5 == 0));
  return table;
}

TEST(ApplyPatch, UndoRestoresTheStateForGeneratedSequences) {
  const PlanState st = Fixture();
  const std::string before = Json(st);
  for (const auto& ops : UndoTable()) {
    SCOPED_TRACE(Json(ops));
    // The whole sequence runs as one call, so auto ids and inverse order span all its ops.
    ASSERT_OK_AND_ASSIGN(const PatchResult r, ApplyPatch(ops, st));
    ASSERT_EQ(Json(st), before);  // the input is never changed
    ASSERT_OK_AND_ASSIGN(const PatchResult undone, ApplyPatch(r.inverse_ops, r.state));
    // Every inverse op must find its target; a missing one would mean a record was not restored.
    EXPECT_TRUE(undone.missing.empty()) << ::testing::PrintToString(undone.missing);
    // Difference lists lost and extra lines, and it is empty only when both sides match after
    // Comparable's stripping.
    EXPECT_EQ(Difference(Comparable(undone.state, ops), Comparable(st, ops)), "");
  }
}

}  // namespace
}  // namespace tarvo::engine
