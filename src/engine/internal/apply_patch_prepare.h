// What ApplyPatch does to the operations before applying them: stale block
// ids are resolved by their hints, and a block replacing a removed whole-day
// block keeps the day marked. Both read the state before the patch.
#pragma once

#include <string_view>
#include <vector>

#include "engine/patch.h"
#include "engine/types.h"

namespace tarvo::engine::internal {

// The shared calendar's note on blocks that stand for a whole fixed day.
inline constexpr std::string_view kSharedFixedDayNotes = "共享日历：固定日程，与普通任务一样可拖拽/编辑/删除";

// A block operation with hints (task_key, date, title) whose id names no
// block matching them is pointed at the one block that does, if exactly one
// does. Never raises: a day that cannot be computed is read off the text.
void ReconcileBlockOps(std::vector<ApplyOp>& ops, const std::vector<Block>& blocks, std::string_view zone);

// A plain block added over a removed whole-day marker block of the same day
// inherits the marker. Raises on a malformed instant or an unknown zone.
void CarryUnavailableDates(std::vector<ApplyOp>& ops, const std::vector<Block>& blocks, std::string_view zone);

}  // namespace tarvo::engine::internal
