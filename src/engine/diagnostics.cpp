/*
 * Builds the solver's diagnostic records. Each factory fills a Violation (task key, constraint id,
 * reason, suggestion) or a Compromise with a fixed message and a fixed suggestion, and each
 * violation carries a hard flag that decides feasibility. SummariseSolve runs once the output
 * blocks are final. It counts the engine-made blocks and lists every task whose placed minutes
 * fall short of its target, using the first violation recorded for that task as the reason. It
 * then derives the feasibility label from the violations and the caller's hard-failure flag.
 */
#include "engine/internal/diagnostics.h"

#include <fmt/format.h>

#include "engine/internal/time.h"  // WeekdayNames

namespace tarvo::engine::internal {
namespace {

// Moves the four texts into a Violation and pairs it with the hard flag.
Raised Make(std::string task_key, std::string constraint_id, std::string reason, std::string suggestion, bool hard) {
  return {Violation{std::move(task_key), std::move(constraint_id), std::move(reason), std::move(suggestion)}, hard};
}

// Puts "、" only between items, so ["a","b","c"] gives "a、b、c", one item gives itself and an empty
// list gives "".
std::string JoinTexts(const std::vector<std::string>& texts) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += "、";
    out += texts[i];
  }
  return out;
}

}  // namespace

Raised DailyMutexViolation(const TaskDef& daily, std::string_view other, const std::string& constraint_id) {
  return Make(daily.key, constraint_id,
              fmt::format("「{}」是每日任务，但与「{}」设置了硬性同日互斥：对方至少占用一天，当天放不下每日任务",
                          daily.title, other),
              "将该互斥改为软性，或让每日必需任务（如吃饭）豁免于「清空某天」类约束", true);
}

Raised FixedClashViolation(std::string_view day, std::string_view title, std::string_view busy_label,
                           const std::string& task_key, const std::string& constraint_id) {
  return Make(task_key, constraint_id, fmt::format("{}「{}」与「{}」冲突", day, title, busy_label),
              "请先确认调整哪项安排，不能同时执行", false);
}

Raised OverlapViolation(const Block& added, const Block& existing, std::string_view day,
                        const std::string& constraint_id) {
  return Make(added.task_key, constraint_id,
              fmt::format("「{}」与「{}」时间重叠（{}）", added.title, existing.title, day),
              "调整其中一个事件的时间，固定事件不会被自动移动", true);
}

Raised CycleViolation(const TaskDef& task) {
  return Make(task.key, "", fmt::format("「{}」存在循环依赖，无法安排", task.title), "移除依赖环中的一条依赖后重试",
              true);
}

// A task with weekdays set is blamed on the horizon having none of those weekdays. Otherwise its
// earliest start lies after its deadline. Both cases are hard.
Raised NoDaysViolation(const TaskDef& task) {
  if (!task.weekdays.empty())
    return Make(task.key, "",
                fmt::format("「{}」只排在{}，但计划周期里没有符合的日期", task.title, WeekdayNames(task.weekdays)),
                "延长计划周期，或调整任务的星期", true);
  return Make(task.key, "", fmt::format("「{}」的日期范围为空（最早开始晚于截止日）", task.title),
              "检查任务的最早开始与截止日期", true);
}

Raised MissingDependencyViolation(const TaskDef& task, const std::vector<std::string>& missing) {
  return Make(task.key, "", fmt::format("「{}」依赖了不存在的任务「{}」", task.title, JoinTexts(missing)),
              "删除或更正 depends_on 中的任务 key", true);
}

Raised UnfinishedDependencyViolation(const TaskDef& task, const std::vector<std::string>& titles) {
  return Make(task.key, "", fmt::format("「{}」的前置任务「{}」尚未排完", task.title, JoinTexts(titles)),
              "先放宽前置任务的容量或调整其截止日", false);
}

// The trailing note about the rest of the day is appended only for tasks whose frequency type is
// "daily".
Raised SplitRemainderViolation(const TaskDef& task, int64_t remaining) {
  return Make(task.key, "",
              fmt::format("「{}」拆分后仍有 {} 分钟无法落位{}", task.title, remaining,
                          task.frequency.type == "daily" ? "（当天剩余时段放不下）" : ""),
              "放宽每日上限或增加可用时段", false);
}

// The minute total is missing times duration_min, so 3 missing runs of 30 minutes reads 90. The
// suggestion names the category only when cap_category is set.
Raised StillMissingViolation(const TaskDef& task, int64_t missing, const std::string& cap_id,
                             const std::optional<std::string>& cap_category) {
  return Make(
      task.key, cap_id,
      fmt::format("「{}」还有 {} 次（共 {} 分钟）放不下：可用时段不足或每日上限已满", task.title, missing,
                  missing * task.duration_min),
      cap_category ? fmt::format("放宽「{}」每日上限，或缩短单次时长", *cap_category) : "增加每日可用时段，或降低频次",
      false);
}

// Day-level notes leave the first three fields (block id, task key, constraint id) empty, because
// no single block or task is involved.
Compromise FullDayCompromise(std::string_view day, std::string_view label) {
  return {"", "", "", fmt::format("{} 全天被「{}」占用，当天不安排任务", day, label)};
}

Compromise FixedBlockPastCompromise(std::string_view day, std::string_view title, const std::string& task_key,
                                    const std::string& constraint_id) {
  return {"", task_key, constraint_id, fmt::format("{}「{}」开始时间已过去，未新增固定安排", day, title)};
}

Compromise OutsidePeriodCompromise(const std::string& block_id, const TaskDef& task, std::string_view period_label) {
  return {block_id, task.key, "", fmt::format("「{}」未落在偏好的{}时段", task.title, period_label)};
}

Compromise SoftMutexCompromise(const std::string& block_id, const TaskDef& task, const std::string& constraint_id) {
  return {block_id, task.key, constraint_id, fmt::format("「{}」与互斥任务同日相邻或共存（软约束妥协）", task.title)};
}

Compromise TodayPartialCompromise(const TaskDef& task, int64_t remaining) {
  return {"", "", "", fmt::format("今天剩余时段放不下「{}」剩余的 {} 分钟，已安排能放下的部分", task.title, remaining)};
}

Compromise TodaySkippedCompromise(const TaskDef& task) {
  return {"", "", "", fmt::format("今天剩余时段已放不下「{}」，今天先跳过", task.title)};
}

void SummariseSolve(SolveOutput& out, const std::vector<TaskDef>& tasks,
                    const std::vector<std::optional<int64_t>>& target,
                    const std::unordered_map<std::string, int64_t>& placed, bool hard_failure) {
  int64_t engine_blocks = 0;
  for (const Block& b : out.blocks)
    if (b.origin == "engine") ++engine_blocks;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const TaskDef& t = tasks[i];
    // Without a run target, the want is one duration_min. A task absent from placed counts as 0,
    // so target 120 with 90 placed gives a missing 30.
    const int64_t want = target[i] ? *target[i] : t.duration_min;
    auto it = placed.find(t.key);
    const int64_t have = it == placed.end() ? 0 : it->second;
    if (have >= want) continue;
    // The default reason stays unless a violation names this task key. When several do, the
    // earliest in out.violations wins.
    std::string reason = "可用时段不足";
    for (const Violation& v : out.violations)
      if (v.task_key == t.key) {
        reason = v.reason;
        break;
      }
    out.unplaced.push_back(UnplacedWork{t.key, t.title, want, have, want - have, std::move(reason)});
  }
  // The checks run in order. No violations means FEASIBLE even when unplaced work exists.
  // Otherwise hard_failure means INFEASIBLE, any output block means PARTIAL, and the rest is
  // UNKNOWN.
  if (out.violations.empty())
    out.feasibility = "FEASIBLE";
  else if (hard_failure)
    out.feasibility = "INFEASIBLE";
  else if (!out.blocks.empty())
    out.feasibility = "PARTIAL";
  else
    out.feasibility = "UNKNOWN";
  // Only blocks with origin "engine" count here. The third statistic is always 0.
  out.stats = SolveStats{engine_blocks, static_cast<int64_t>(out.unplaced.size()), 0};
}

}  // namespace tarvo::engine::internal
