// ApplyPatch of a typical model patch on a large plan, and the two conflict
// searches at the sizes the agent meets with a full shared calendar.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>

#include "engine/apply_patch.h"
#include "engine/conflicts.h"
#include "jsjson/codec.h"

namespace {

using namespace tarvo::engine;

constexpr int64_t kDay = 86'400'000;
constexpr int64_t kMinute = 60'000;
// 2025-03-02T22:00:00Z: 06:00 on 3 March in Shanghai.
constexpr int64_t kStart = 1740952800000;

std::string Instant(int64_t ms) {
  // The engine's own form; going through the engine would time it too.
  const time_t s = static_cast<time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// n blocks spread over the days, 06:00–23:00 local, 15 to 120 minutes long.
std::vector<Block> Blocks(int n, int days, const std::string& prefix, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Block> out;
  static const char* titles[] = {"读书", "跑步", "写报告", "例会", "练琴", "家务"};
  for (int i = 0; i < n; ++i) {
    const int64_t start = kStart + (rng() % days) * kDay + (rng() % 64) * 15 * kMinute;
    Block b;
    b.id = fmt::format("{}-{}", prefix, i);
    b.task_key = fmt::format("t{}", i % 20);
    b.title = titles[i % 6];
    b.category = "work";
    b.start_utc = Instant(start);
    b.end_utc = Instant(start + (1 + rng() % 8) * 15 * kMinute);
    b.origin = i % 5 == 0 ? "manual" : "engine";
    b.pinned = i % 7 == 0;
    out.push_back(std::move(b));
  }
  return out;
}

PlanState LargePlan() {
  PlanState st;
  st.plan.title = "大计划";
  st.plan.horizon_start = "2025-03-03";
  st.plan.horizon_days = 90;
  st.plan.timezone = "Asia/Shanghai";
  for (int i = 0; i < 20; ++i) {
    TaskDef t;
    t.key = fmt::format("t{}", i);
    t.title = fmt::format("任务{}", i);
    t.category = i % 2 ? "study" : "fitness";
    t.duration_min = 30;
    t.frequency.type = "daily";
    st.task_defs.push_back(t);
  }
  for (int i = 0; i < 10; ++i) {
    Constraint c;
    c.id = fmt::format("c{}", i);
    c.payload.type = "busy_window";
    c.payload.weekday = i % 7;
    c.payload.start = "09:00";
    c.payload.end = "10:00";
    c.source = "user";
    c.enabled = true;
    st.constraints.push_back(c);
  }
  st.blocks = Blocks(2000, 90, "b", 1);
  return st;
}

// A patch as the agent sends one: moves and edits found by id or by hints,
// removals, additions, rule and task changes.
std::vector<ApplyOp> ThirtyOps(const PlanState& st) {
  std::vector<ApplyOp> ops;
  for (int i = 0; i < 30; ++i) {
    const Block& b = st.blocks[(i * 67) % st.blocks.size()];
    ApplyOp op;
    switch (i % 6) {
      case 0:
        op.op = "move_block";
        op.id = b.id;
        op.start_utc = b.end_utc;
        op.end_utc = Instant(kStart + (i + 1) * kDay);
        break;
      case 1:
        op.op = "update_block";
        op.id = "stale";
        op.title = b.title;
        op.task_key = b.task_key;
        op.date = b.start_utc.substr(0, 10);
        op.patch.emplace();
        op.patch->values = {{"notes", "\"改期\""}, {"start_utc", "\"" + b.start_utc + "\""}};
        break;
      case 2:
        op.op = "remove_block";
        op.id = b.id;
        break;
      case 3:
        op.op = "add_block";
        op.block.emplace();
        op.block->title = "新安排";
        op.block->start_utc = b.start_utc;
        op.block->end_utc = b.end_utc;
        break;
      case 4:
        op.op = "update_task_def";
        op.key = b.task_key;
        op.patch.emplace();
        op.patch->values = {{"duration_min", "45"}};
        break;
      case 5:
        op.op = "add_constraint";
        op.payload.emplace();
        op.payload->type = "daily_cap";
        op.payload->category = "study";
        op.payload->max_minutes = 120;
        break;
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

void BM_ApplyPatch(benchmark::State& state) {
  const PlanState st = LargePlan();
  const auto ops = ThirtyOps(st);
  size_t missing = 0;
  for (auto _ : state) {
    auto r = ApplyPatch(ops, st);
    if (!r) state.SkipWithError(r.error().text().c_str());
    missing = r->missing.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["blocks"] = static_cast<double>(st.blocks.size());
  state.counters["ops"] = static_cast<double>(ops.size());
  state.counters["missing"] = static_cast<double>(missing);
}
BENCHMARK(BM_ApplyPatch)->Unit(benchmark::kMillisecond);

// 1,000 proposed blocks over 30 days against 5,000 existing ones spread over
// the number of days given: 30 (every proposed block meets about 20) or a
// year (about 2).
void BM_ScheduleConflicts(benchmark::State& state) {
  const auto proposed = Blocks(1000, 30, "p", 2);
  const auto existing = Blocks(5000, static_cast<int>(state.range(0)), "x", 3);
  const PlanState st = LargePlan();
  size_t found = 0;
  for (auto _ : state) {
    auto r = ScheduleConflicts(proposed, st.constraints, existing, "2025-03-03", 30, "Asia/Shanghai");
    if (!r) state.SkipWithError(r.error().text().c_str());
    found = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["conflicts"] = static_cast<double>(found);
}
BENCHMARK(BM_ScheduleConflicts)->Arg(30)->Arg(365)->Unit(benchmark::kMillisecond);

// Six plans of 1,000 blocks each over the number of days given: 90 (eleven
// blocks a day per plan, all plans at once) or a year.
void BM_FindConflicts(benchmark::State& state) {
  std::vector<ConflictPlan> plans;
  for (int i = 0; i < 6; ++i)
    plans.push_back({fmt::format("plan{}", i), fmt::format("计划{}", i),
                     Blocks(1000, static_cast<int>(state.range(0)), "b", 10 + i)});
  size_t found = 0;
  for (auto _ : state) {
    auto r = FindConflicts(plans);
    if (!r) state.SkipWithError(r.error().text().c_str());
    found = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["conflicts"] = static_cast<double>(found);
}
BENCHMARK(BM_FindConflicts)->Arg(90)->Arg(365)->Unit(benchmark::kMillisecond);

}  // namespace

