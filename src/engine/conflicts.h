// Time that is already taken: proposed blocks against existing ones and
// busy windows, and blocks of different plans against each other.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors.h"
#include "engine/types.h"

namespace tarvo::engine {

struct ScheduleConflict {
  Block proposed;
  Block existing;
  std::string start_utc;  // the overlap
  std::string end_utc;
};

struct ConflictPlan {
  std::string id;
  std::string title;
  std::vector<Block> blocks;
};

struct ConflictSide {
  std::string planId;
  std::string planTitle;
  // Shared by every conflict of the block: a dense calendar repeats each
  // block in many pairs.
  std::shared_ptr<const Block> block;
};

struct PlanConflict {
  std::string key;  // "plan|block" of both sides, sorted, joined with "::"
  ConflictSide a;
  ConflictSide b;
  int64_t overlap_min = 0;
  std::string start_utc;  // the span of both blocks, not of the overlap
  std::string end_utc;
  std::string merged_title;
};

// Where the proposed blocks, and the enabled busy windows on the horizon's
// days, overlap existing blocks; one entry per distinct pair of titles and
// overlap. Linked, cancelled, skipped and identical blocks never conflict.
// Fails only with an error wrapping ErrInvalidInput.
Result<std::vector<ScheduleConflict>> ScheduleConflicts(const std::vector<Block>& proposed,
                                                        const std::vector<Constraint>& constraints,
                                                        const std::vector<Block>& existing,
                                                        std::string_view horizon_start, int64_t days,
                                                        std::string_view zone);

// Overlaps between blocks of different plans, by start and then by key. With
// a focus id, only pairs involving that plan. Fails only with an error
// wrapping ErrInvalidInput.
Result<std::vector<PlanConflict>> FindConflicts(const std::vector<ConflictPlan>& plans, std::string_view focus = "");

// The parts of both titles (split at "+"), each once, joined with " + ".
std::string MergedTitle(std::string_view a, std::string_view b);

}  // namespace tarvo::engine

namespace tarvo::jsjson {

template <>
struct Fields<engine::ScheduleConflict> {
  static constexpr auto list = std::make_tuple(
      field("proposed", &engine::ScheduleConflict::proposed), field("existing", &engine::ScheduleConflict::existing),
      field("start_utc", &engine::ScheduleConflict::start_utc), field("end_utc", &engine::ScheduleConflict::end_utc));
};

template <>
struct Fields<engine::ConflictPlan> {
  static constexpr auto list =
      std::make_tuple(field("id", &engine::ConflictPlan::id), field("title", &engine::ConflictPlan::title),
                      field("blocks", &engine::ConflictPlan::blocks));
};

template <>
struct Fields<engine::ConflictSide> {
  static constexpr auto list = std::make_tuple(field("planId", &engine::ConflictSide::planId),
                                               field("planTitle", &engine::ConflictSide::planTitle),
                                               field("block", &engine::ConflictSide::block));
};

template <>
struct Fields<engine::PlanConflict> {
  static constexpr auto list = std::make_tuple(
      field("key", &engine::PlanConflict::key), field("a", &engine::PlanConflict::a),
      field("b", &engine::PlanConflict::b), field("overlap_min", &engine::PlanConflict::overlap_min),
      field("start_utc", &engine::PlanConflict::start_utc), field("end_utc", &engine::PlanConflict::end_utc),
      field("merged_title", &engine::PlanConflict::merged_title));
};

}  // namespace tarvo::jsjson
