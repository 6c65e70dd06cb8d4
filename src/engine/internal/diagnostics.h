// The solver's account: each violation and compromise with its text, and the
// summary (unplaced work, feasibility, statistics) built from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/solve.h"

namespace tarvo::engine::internal {

// Violations. Each says whether it is hard, that is whether it makes the
// solve infeasible.
struct Raised {
  Violation violation;
  bool hard = false;
};

Raised DailyMutexViolation(const TaskDef& daily, std::string_view other, const std::string& constraint_id);
Raised FixedClashViolation(std::string_view day, std::string_view title, std::string_view busy_label,
                           const std::string& task_key, const std::string& constraint_id);
Raised OverlapViolation(const Block& added, const Block& existing, std::string_view day,
                        const std::string& constraint_id);
Raised CycleViolation(const TaskDef& task);
Raised NoDaysViolation(const TaskDef& task);
Raised MissingDependencyViolation(const TaskDef& task, const std::vector<std::string>& missing);
Raised UnfinishedDependencyViolation(const TaskDef& task, const std::vector<std::string>& titles);
Raised SplitRemainderViolation(const TaskDef& task, int64_t remaining);
// cap_category is set when a daily cap limits the task's category.
Raised StillMissingViolation(const TaskDef& task, int64_t missing, const std::string& cap_id,
                             const std::optional<std::string>& cap_category);

Compromise FullDayCompromise(std::string_view day, std::string_view label);
Compromise FixedBlockPastCompromise(std::string_view day, std::string_view title, const std::string& task_key,
                                    const std::string& constraint_id);
Compromise OutsidePeriodCompromise(const std::string& block_id, const TaskDef& task, std::string_view period_label);
Compromise SoftMutexCompromise(const std::string& block_id, const TaskDef& task, const std::string& constraint_id);
Compromise TodayPartialCompromise(const TaskDef& task, int64_t remaining);
Compromise TodaySkippedCompromise(const TaskDef& task);

// Fills unplaced, feasibility and stats of out, whose blocks are final.
// target[i] is the target minutes of tasks[i] when the run set one; placed
// holds the whole minutes of the output blocks per task key.
void SummariseSolve(SolveOutput& out, const std::vector<TaskDef>& tasks,
                    const std::vector<std::optional<int64_t>>& target,
                    const std::unordered_map<std::string, int64_t>& placed, bool hard_failure);

}  // namespace tarvo::engine::internal
