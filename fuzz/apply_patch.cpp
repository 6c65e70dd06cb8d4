// Operations built in memory from the fuzzer's bytes, values included, and
// applied as they are to a fixed plan: the plan given is never changed, a
// result encodes and reads back, and its undo and the blocks kept for
// rescheduling are computed without a crash.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "engine/apply_patch.h"
#include "engine/reschedule.h"
#include "jsjson/codec.h"
#include "jsjson/compact.h"

namespace {

using namespace tarvo::engine;

// A seven-day plan with two task definitions, one enabled and one disabled constraint, and four
// blocks, covering dependencies, pinned blocks, recurrence, unavailable dates, parallel links and
// an extra payload member x.
const char* kPlan = R"({
  "plan":{"id":"p","title":"计划","horizon_start":"2025-03-03","horizon_days":7,"timezone":"Asia/Shanghai",
          "status":"active","version":1,"created_at":"2025-03-01T00:00:00.000Z","updated_at":"2025-03-01T00:00:00.000Z"},
  "task_defs":[{"key":"read","title":"阅读","category":"reading","duration_min":30,"frequency":{"type":"daily"},
                "deadline":"2025-03-09","depends_on":["run"]},
               {"key":"run","title":"跑步","category":"fitness","duration_min":45,"frequency":{"type":"per_week","count":3}}],
  "constraints":[{"id":"c1","payload":{"type":"busy_window","weekday":1,"start":"09:00","end":"12:00","x":[1]},
                  "source":"user","enabled":true},
                 {"id":"c2","payload":{"type":"preferred_period","task_key":"read","period":"evening","start":"18:00"},
                  "source":"ai","enabled":false}],
  "blocks":[{"id":"b1","task_key":"read","title":"阅读","category":"reading","start_utc":"2025-03-03T11:00:00.000Z",
             "end_utc":"2025-03-03T11:30:00.000Z","pinned":false,"origin":"engine"},
            {"id":"b2","title":"请假","category":"life","start_utc":"2025-03-05T01:00:00.000Z",
             "end_utc":"2025-03-05T02:00:00.000Z","pinned":true,"origin":"manual","unavailable_date":"2025-03-05",
             "recurrence_weekday":3},
            {"id":"b3","title":"出差","category":"work","notes":"共享日历：固定日程，与普通任务一样可拖拽/编辑/删除",
             "start_utc":"2025-03-05T22:00:00.000Z","end_utc":"2025-03-06T15:30:00.000Z","pinned":true,"origin":"fixed"},
            {"id":"b4","task_key":"run","title":"跑步","category":"fitness","start_utc":"2025-03-04T23:00:00.000Z",
             "end_utc":"2025-03-04T23:45:00.000Z","pinned":false,"origin":"engine","parallel_with":["b1"]}]
})";

// Decoded once on first use and shared by every run; a decode failure aborts.
const PlanState& FixedPlan() {
  static const PlanState plan = [] {
    auto st = tarvo::jsjson::Decode<PlanState>(kPlan);
    if (!st) std::abort();
    return *st;
  }();
  return plan;
}

// Turns the fuzzer's bytes into patch operations; each method consumes bytes in a fixed order, so
// the same input always yields the same operations.
class OpMaker {
 public:
  explicit OpMaker(FuzzedDataProvider& in) : in_(in) {}

  std::string Pick(std::initializer_list<const char*> options) {
    // The range is inclusive, so it has one slot more than there are options: with three options,
    // i = 3 takes up to 24 bytes of the fuzzer's own text instead. Once the bytes run out, the
    // provider returns 0, which is the first option.
    const size_t i = in_.ConsumeIntegralInRange<size_t>(0, options.size());
    if (i == options.size()) return in_.ConsumeRandomLengthString(24);
    return *(options.begin() + i);
  }
  std::string Instant() {
    // Offers UTC, offset and nine-digit fractional forms, plus an empty string.
    return Pick({"2025-03-03T11:00:00.000Z", "2025-03-05T01:30:00Z", "2025-03-06T04:00:00+08:00",
                 "2025-03-04T16:30:00Z", "2025-03-05T03:00:00.123456789Z", ""});
  }
  // A JSON value: a typical one, or the fuzzer's own text when it is JSON.
  std::string Raw() {
    std::string raw = Pick({"null", "true", "0", "45", "-1", "1.5", "\"2025-03-06\"", "\"2025-03-06T01:00:00Z\"",
                            "\"x\"", "[]", "[1,3]", "[\"b1\"]", "{}", R"({"type":"daily"})",
                            R"({"type":"busy_window","date":"2025-03-04","start":"8:00","end":"9:00"})"});
    // Free text that is not JSON fails to compact and becomes null, so every value returned is one
    // compact JSON value.
    auto compact = tarvo::jsjson::Compact(raw);
    return compact ? *compact : "null";
  }
  std::string Key() {
    return Pick({"title", "start_utc", "end_utc", "notes", "pinned", "status", "recurrence_weekday",
                 "unavailable_date", "parallel_with", "duration_min", "deadline", "frequency", "payload", "enabled",
                 "source", "horizon_days", "timezone", "id", "key", "task_key"});
  }
  bool Coin() { return in_.ConsumeBool(); }
  int64_t Int(int64_t lo, int64_t hi) { return in_.ConsumeIntegralInRange<int64_t>(lo, hi); }
  // The offered days and clocks include an impossible date, 24:00, an unpadded 7:5 and empty
  // strings.
  std::string Day() { return Pick({"2025-03-03", "2025-03-05", "2025-03-06", "2025-03-09", "2025-02-30", ""}); }
  std::string Clock() { return Pick({"00:00", "08:00", "09:30", "18:00", "24:00", "7:5", ""}); }
  std::string TaskKey() { return Pick({"read", "run", "new", ""}); }
  std::vector<std::string> Some(std::initializer_list<const char*> options) {
    std::vector<std::string> v;
    // Zero to three picks, which may repeat.
    for (int n = in_.ConsumeIntegralInRange(0, 3); n > 0; --n) v.push_back(Pick(options));
    return v;
  }
  std::vector<int64_t> Weekdays() {
    std::vector<int64_t> v;
    for (int n = in_.ConsumeIntegralInRange(0, 3); n > 0; --n) v.push_back(Int(-1, 7));
    return v;
  }

  TaskDef Task() {
    TaskDef t;
    t.key = TaskKey();
    t.title = Pick({"阅读", "跑步", ""});
    t.category = Pick({"reading", "fitness", "study"});
    // The ranges allow negative durations, frequency counts and sort orders.
    t.duration_min = Int(-5, 600);
    t.frequency = {Pick({"daily", "once", "per_week"}), Int(-1, 8)};
    t.priority = Pick({"", "high", "low"});
    t.splittable = Coin();
    t.preferred_period = Pick({"", "morning", "evening", "night"});
    t.sort_order = Int(-1, 3);
    t.deadline = Day();
    t.earliest_start = Day();
    t.depends_on = Some({"read", "run", "new"});
    t.weekdays = Weekdays();
    return t;
  }
  // A payload as read from JSON, keeping its text, or one built in memory.
  ConstraintPayload Payload() {
    // Half the time the payload is decoded from one of the JSON texts; if decoding fails, for
    // instance on the fuzzer's own text, a default payload is returned.
    if (Coin()) {
      auto read = tarvo::jsjson::Decode<ConstraintPayload>(
          Pick({R"({"type":"busy_window","date":"2025-03-05","start":"13:00","end":"14:00","label":"看病"})",
                R"({"type":"preferred_period","task_key":"run","period":"morning","start":"07:00","x":[1]})",
                R"({"type":"daily_cap","category":"reading","max_minutes":90})", R"({"type":"buffer"})"}));
      return read ? *read : ConstraintPayload{};
    }
    ConstraintPayload p;
    p.type = Pick({"busy_window", "preferred_period", "daily_cap", "buffer", "mutex", "fixed_block", "active_window"});
    // Optional fields are set only on a coin toss, so both set and unset cases occur.
    if (Coin()) p.weekday = Int(-1, 7);
    p.date = Day();
    p.start = Clock();
    p.end = Clock();
    if (Coin()) p.label = Pick({"课", ""});
    p.weekdays = Weekdays();
    p.include_quiet = Coin();
    p.category = Pick({"reading", "fitness", ""});
    p.max_minutes = Int(-1, 600);
    if (Coin()) p.subjects = MutexSubjects{Pick({"task", "category"}), Some({"read", "run", "fitness"})};
    p.mode = Pick({"no_same_day", "no_adjacent", ""});
    p.strength = Pick({"hard", "soft", ""});
    p.task_key = TaskKey();
    p.period = Pick({"morning", "evening", ""});
    p.minutes = Int(-1, 120);
    p.title = Pick({"跑步", ""});
    return p;
  }
  ManualBlock Block() {
    ManualBlock b;
    b.title = Pick({"阅读", "请假", "出差", ""});
    b.category = Pick({"reading", "life", ""});
    b.start_utc = Instant();
    b.end_utc = Instant();
    b.priority = Pick({"", "high"});
    b.pinned = Coin();
    b.notes = Pick({"", "共享日历：固定日程，与普通任务一样可拖拽/编辑/删除"});
    if (Coin()) b.recurrence_weekday = Int(-1, 7);
    b.unavailable_date = Day();
    b.origin = Pick({"", "engine", "manual", "fixed"});
    b.task_key = TaskKey();
    b.parallel_with = Some({"b1", "b4", "ai-b-0", ""});
    b.status = Pick({"", "completed", "partial", "skipped", "cancelled"});
    if (Coin()) b.completed_at = Instant();
    if (Coin()) b.actual_duration_min = Int(-1, 90);
    return b;
  }

  ApplyOp Next() {
    ApplyOp op;
    // Operation name, id, key, allow_overlap and scope are always set, whatever the operation; the
    // other fields are set only on a coin toss, so an op can carry unrelated fields or lack needed
    // ones.
    op.op = Pick({"add_block", "remove_block", "move_block", "update_block", "add_task_def", "remove_task_def",
                  "update_task_def", "add_constraint", "remove_constraint", "update_constraint", "update_plan",
                  "clear_plan", "reschedule"});
    op.id = Pick({"b1", "b2", "b3", "b4", "c1", "c2", "ai-b-0", "ai-c-0", ""});
    op.key = Pick({"read", "run", "new"});
    if (Coin()) op.client_id = Pick({"b1", "n1", "123e4567-e89b-12d3-a456-426614174000"});
    if (Coin()) op.task_key = Pick({"read", "run"});
    if (Coin()) op.date = Pick({"2025-03-03", "2025-03-05", "2025-03-06"});
    if (Coin()) op.title = Pick({"阅读", "请假", "出差"});
    if (Coin()) op.start_utc = Instant();
    if (Coin()) op.end_utc = Instant();
    if (Coin()) op.origin = Pick({"engine", "manual", "fixed"});
    if (Coin()) op.recurrence_weekday = Int(-1, 7);
    if (Coin()) op.unavailable_date = Pick({"2025-03-05", "2025-03-06"});
    if (Coin()) op.enabled = Coin();
    if (Coin()) op.source = Pick({"user", "ai"});
    op.allow_overlap = Coin();
    op.scope = Pick({"", "all", "affected_only"});
    if (Coin()) {
      op.patch.emplace();
      // Zero to four values are assigned by key, so a repeated key keeps only its last value.
      for (int n = in_.ConsumeIntegralInRange(0, 4); n > 0; --n) op.patch->values[Key()] = Raw();
    }
    if (Coin()) op.task_def = Task();
    if (Coin()) op.payload = Payload();
    if (Coin()) op.block = Block();
    return op;
  }

 private:
  FuzzedDataProvider& in_;
};

// Encodes a value and reads it back as the same type; either step failing aborts.
template <class T>
void RoundTrip(const T& v) {
  auto json = tarvo::jsjson::Marshal(v);
  if (!json || !tarvo::jsjson::Decode<T>(*json)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  OpMaker maker(in);
  std::vector<ApplyOp> ops;
  // At most 12 operations, stopping early once the input is used up.
  for (int n = in.ConsumeIntegralInRange(0, 12); n > 0 && in.remaining_bytes() > 0; --n) ops.push_back(maker.Next());

  const PlanState& plan = FixedPlan();
  // The plan's encoding before any patch, computed once on the first run.
  static const std::string before = tarvo::jsjson::Marshal(plan).value();
  auto r = ApplyPatch(ops, plan);
  // ApplyPatch must leave the plan it was given unchanged; its encoding is compared after every
  // call.
  if (tarvo::jsjson::Marshal(plan).value() != before) std::abort();
  // Rejected patches are expected; only accepted ones go on to the checks below.
  if (!r) return 0;
  // The result must encode and read back; the reschedule call after it is checked only for not
  // crashing.
  RoundTrip(*r);
  (void)ReschedulePinnedBlocks(ops, plan, r->state);
  // The result's inverse operations are applied to the patched state; a rejected undo is allowed,
  // but one that succeeds must round-trip.
  if (auto undone = ApplyPatch(r->inverse_ops, r->state)) RoundTrip(*undone);
  return 0;
}
