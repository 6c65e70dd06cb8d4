// Operations built from the fuzzer's bytes, passed through their JSON form
// and applied to a fixed plan: the plan given is never changed, a result
// encodes and reads back, and its undo and the blocks kept for rescheduling
// are computed without a crash.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/apply_patch.h"
#include "engine/reschedule.h"
#include "jsjson/codec.h"
#include "jsjson/compact.h"

namespace {

using namespace tarvo::engine;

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

const PlanState& FixedPlan() {
  static const PlanState plan = [] {
    auto st = tarvo::jsjson::Decode<PlanState>(kPlan);
    if (!st) std::abort();
    return *st;
  }();
  return plan;
}

class OpMaker {
 public:
  explicit OpMaker(FuzzedDataProvider& in) : in_(in) {}

  std::string Pick(std::initializer_list<const char*> options) {
    const size_t i = in_.ConsumeIntegralInRange<size_t>(0, options.size());
    if (i == options.size()) return in_.ConsumeRandomLengthString(24);
    return *(options.begin() + i);
  }
  std::string Instant() {
    return Pick({"2025-03-03T11:00:00.000Z", "2025-03-05T01:30:00Z", "2025-03-06T04:00:00+08:00",
                 "2025-03-04T16:30:00Z", "2025-03-05T03:00:00.123456789Z", ""});
  }
  // A JSON value: a typical one, or the fuzzer's own text when it is JSON.
  std::string Raw() {
    std::string raw = Pick({"null", "true", "0", "45", "-1", "1.5", "\"2025-03-06\"", "\"2025-03-06T01:00:00Z\"",
                            "\"x\"", "[]", "[1,3]", "[\"b1\"]", "{}", R"({"type":"daily"})",
                            R"({"type":"busy_window","date":"2025-03-04","start":"8:00","end":"9:00"})"});
    auto compact = tarvo::jsjson::Compact(raw);
    return compact ? *compact : "null";
  }
  std::string Key() {
    return Pick({"title", "start_utc", "end_utc", "notes", "pinned", "status", "recurrence_weekday",
                 "unavailable_date", "parallel_with", "duration_min", "deadline", "frequency", "payload", "enabled",
                 "source", "horizon_days", "timezone", "id", "key", "task_key"});
  }
  template <class T>
  std::optional<T> Value() {
    if (!in_.ConsumeBool()) return std::nullopt;
    auto v = tarvo::jsjson::Decode<T>(in_.ConsumeRandomLengthString(160));
    return v ? std::move(*v) : T{};
  }

  ApplyOp Next() {
    ApplyOp op;
    op.op = Pick({"add_block", "remove_block", "move_block", "update_block", "add_task_def", "remove_task_def",
                  "update_task_def", "add_constraint", "remove_constraint", "update_constraint", "update_plan",
                  "clear_plan", "reschedule"});
    op.id = Pick({"b1", "b2", "b3", "b4", "c1", "c2", "ai-b-0", "ai-c-0", ""});
    op.key = Pick({"read", "run", "new"});
    if (in_.ConsumeBool()) op.client_id = Pick({"b1", "n1", "123e4567-e89b-12d3-a456-426614174000"});
    if (in_.ConsumeBool()) op.task_key = Pick({"read", "run"});
    if (in_.ConsumeBool()) op.date = Pick({"2025-03-03", "2025-03-05", "2025-03-06"});
    if (in_.ConsumeBool()) op.title = Pick({"阅读", "请假", "出差"});
    if (in_.ConsumeBool()) op.start_utc = Instant();
    if (in_.ConsumeBool()) op.end_utc = Instant();
    if (in_.ConsumeBool()) op.origin = Pick({"engine", "manual", "fixed"});
    if (in_.ConsumeBool()) op.recurrence_weekday = in_.ConsumeIntegralInRange<int64_t>(-1, 7);
    if (in_.ConsumeBool()) op.unavailable_date = Pick({"2025-03-05", "2025-03-06"});
    if (in_.ConsumeBool()) op.enabled = in_.ConsumeBool();
    op.allow_overlap = in_.ConsumeBool();
    op.scope = Pick({"", "all", "affected_only"});
    if (in_.ConsumeBool()) {
      op.patch.emplace();
      for (int n = in_.ConsumeIntegralInRange(0, 4); n > 0; --n) op.patch->values[Key()] = Raw();
    }
    op.task_def = Value<TaskDef>();
    op.payload = Value<ConstraintPayload>();
    op.block = Value<ManualBlock>();
    if (op.block && in_.ConsumeBool()) {
      op.block->start_utc = Instant();
      op.block->end_utc = Instant();
    }
    return op;
  }

 private:
  FuzzedDataProvider& in_;
};

template <class T>
void RoundTrip(const T& v) {
  auto json = tarvo::jsjson::Marshal(v);
  if (!json || !tarvo::jsjson::Decode<T>(*json)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  OpMaker maker(in);
  std::vector<ApplyOp> made;
  for (int n = in.ConsumeIntegralInRange(0, 12); n > 0 && in.remaining_bytes() > 0; --n) made.push_back(maker.Next());
  // Operations arrive as JSON: only what survives that form is applied.
  auto ops = tarvo::jsjson::Decode<std::vector<ApplyOp>>(tarvo::jsjson::Marshal(made).value());
  if (!ops) return 0;

  const PlanState& plan = FixedPlan();
  static const std::string before = tarvo::jsjson::Marshal(plan).value();
  auto r = ApplyPatch(*ops, plan);
  if (tarvo::jsjson::Marshal(plan).value() != before) std::abort();
  if (!r) return 0;
  RoundTrip(*r);
  (void)ReschedulePinnedBlocks(*ops, plan, r->state);
  if (auto undone = ApplyPatch(r->inverse_ops, r->state)) RoundTrip(*undone);
  return 0;
}
