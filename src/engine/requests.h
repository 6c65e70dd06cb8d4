// The engine's rules as one JSON request each, with the answers that are not
// engine records of their own. The page's bound methods and the engine tool
// read and write exactly these.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "engine/conflicts.h"
#include "engine/patch.h"
#include "engine/types.h"
#include "jsjson/codec.h"

namespace tarvo::engine {

// ApplyPatch; answered by a PatchResult.
struct ApplyPatchRequest {
  // Handed with `state` to ApplyPatch as they stand; the PatchResult it returns is the whole
  // answer, so no result record is declared here.
  std::vector<ApplyOp> ops;
  PlanState state;
};

// ReschedulePinnedBlocks; `after` is `ops` applied to `before`.
struct RescheduleRequest {
  // The same op list that turned `before` into `after`; ReschedulePinnedBlocks reads each op's
  // kind and keys to work out what changed.
  std::vector<ApplyOp> ops;
  // Looked up for blocks and constraints as they were, so the old task of a moved block and the
  // old rules of a removed constraint still count.
  PlanState before;
  // Its blocks are the candidates for keeping, and its task definitions resolve category rules
  // into task keys.
  PlanState after;
};

// Wraps the list so that the answer is an object with a "keep" member rather than a bare array.
struct RescheduleResult {
  std::vector<Block> keep;
};

// BlockBusyCuts; answered by the busy windows.
struct BusyCutsRequest {
  std::vector<Block> blocks;
  // Handed to BlockBusyCuts with the blocks, unchanged.
  std::string timezone;
};

// NowPastCut; answered by the busy windows.
struct NowPastCutRequest {
  std::string timezone;
  std::string horizon_start;
  // Both numbers default to zero and go to NowPastCut as they are.
  int64_t horizon_days = 0;
  int64_t now_ms = 0;
};

// ScheduleConflicts; answered by the conflicts.
struct ScheduleConflictsRequest {
  std::vector<Block> proposed;
  std::vector<Constraint> constraints;
  std::vector<Block> existing;
  std::string horizon_start;
  // Sent as "days", whereas NowPastCutRequest sends its horizon length as "horizon_days".
  int64_t days = 0;
  std::string timezone;
};

// FindConflicts; answered by the plan conflicts.
struct FindConflictsRequest {
  // Passed with `focus` to FindConflicts unchanged.
  std::vector<ConflictPlan> plans;
  std::string focus;
};

// LocalDay and LocalMinutes of one instant.
struct LocalRequest {
  // Both LocalDay and LocalMinutes are run on this same instant and zone; if either fails, the
  // local rule returns that error instead of a LocalResult.
  std::string instant;
  std::string timezone;
};

// Pairs LocalDay's text with LocalMinutes' count for the local rule, which only the engine tool
// offers.
struct LocalResult {
  std::string day;
  int64_t minutes = 0;
};

}  // namespace tarvo::engine

namespace tarvo::jsjson {

// Each specialisation pairs a JSON key with a member pointer; these key strings, not the C++
// member names, are what the page and the tool exchange.
template <>
struct Fields<engine::ApplyPatchRequest> {
  static constexpr auto list = std::make_tuple(field("ops", &engine::ApplyPatchRequest::ops),
                                               field("state", &engine::ApplyPatchRequest::state));
};

template <>
struct Fields<engine::RescheduleRequest> {
  static constexpr auto list = std::make_tuple(field("ops", &engine::RescheduleRequest::ops),
                                               field("before", &engine::RescheduleRequest::before),
                                               field("after", &engine::RescheduleRequest::after));
};

template <>
struct Fields<engine::RescheduleResult> {
  static constexpr auto list = std::make_tuple(field("keep", &engine::RescheduleResult::keep));
};

template <>
struct Fields<engine::BusyCutsRequest> {
  static constexpr auto list = std::make_tuple(field("blocks", &engine::BusyCutsRequest::blocks),
                                               field("timezone", &engine::BusyCutsRequest::timezone));
};

template <>
struct Fields<engine::NowPastCutRequest> {
  // The keys match the member names one for one, so "horizon_days" here and "days" in the
  // conflicts request stay distinct on the wire.
  static constexpr auto list = std::make_tuple(field("timezone", &engine::NowPastCutRequest::timezone),
                                               field("horizon_start", &engine::NowPastCutRequest::horizon_start),
                                               field("horizon_days", &engine::NowPastCutRequest::horizon_days),
                                               field("now_ms", &engine::NowPastCutRequest::now_ms));
};

template <>
struct Fields<engine::ScheduleConflictsRequest> {
  static constexpr auto list = std::make_tuple(field("proposed", &engine::ScheduleConflictsRequest::proposed),
                                               field("constraints", &engine::ScheduleConflictsRequest::constraints),
                                               field("existing", &engine::ScheduleConflictsRequest::existing),
                                               field("horizon_start", &engine::ScheduleConflictsRequest::horizon_start),
                                               field("days", &engine::ScheduleConflictsRequest::days),
                                               field("timezone", &engine::ScheduleConflictsRequest::timezone));
};

template <>
struct Fields<engine::FindConflictsRequest> {
  static constexpr auto list = std::make_tuple(field("plans", &engine::FindConflictsRequest::plans),
                                               field("focus", &engine::FindConflictsRequest::focus));
};

template <>
struct Fields<engine::LocalRequest> {
  static constexpr auto list = std::make_tuple(field("instant", &engine::LocalRequest::instant),
                                               field("timezone", &engine::LocalRequest::timezone));
};

template <>
struct Fields<engine::LocalResult> {
  static constexpr auto list =
      std::make_tuple(field("day", &engine::LocalResult::day), field("minutes", &engine::LocalResult::minutes));
};

}  // namespace tarvo::jsjson
