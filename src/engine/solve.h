// The solver: task definitions and constraints in, blocks and an account of
// what could not be done out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/types.h"

namespace tarvo::engine {

// Everything Solve reads. The JSON mapping below gives each field a key equal to its member name,
// and only now_ms is flagged OmitEmpty there.
struct SolveInput {
  int64_t engine_version = 0;
  std::optional<int64_t> now_ms;  // absent: nothing is past
  std::string horizon_start;
  int64_t horizon_days = 0;
  std::string timezone;
  std::vector<TaskDef> task_defs;
  std::vector<Constraint> constraints;
  std::vector<Block> pinned_blocks;
};

// The two identifying fields, task_key and constraint_id, are flagged OmitEmpty in the JSON
// mapping below, while reason and suggestion are always written.
struct Violation {
  std::string task_key;
  std::string constraint_id;
  std::string reason;
  std::string suggestion;
};

// In its JSON mapping every field except reason is flagged OmitEmpty.
struct Compromise {
  std::string block_id;
  std::string task_key;
  std::string constraint_id;
  std::string reason;
};

// None of its JSON fields is flagged OmitEmpty, so the three minute counts are written even when
// they are zero.
struct UnplacedWork {
  std::string task_key;
  std::string title;
  int64_t target_minutes = 0;
  int64_t placed_minutes = 0;
  int64_t missing_minutes = 0;
  std::string reason;
};

struct SolveStats {
  int64_t placed = 0;
  int64_t unplaced = 0;
  int64_t solve_ms = 0;
};

// feasibility is free text; the JSON mapping below writes all six members under their own names.
struct SolveOutput {
  std::vector<Block> blocks;
  std::vector<Violation> violations;
  std::vector<Compromise> compromises;
  std::string feasibility;
  std::vector<UnplacedWork> unplaced;
  SolveStats stats;
};

// Deterministic: the same input gives the same output. Fails only with an
// error wrapping ErrInvalidInput.
Result<SolveOutput> Solve(const SolveInput& in);

}  // namespace tarvo::engine

namespace tarvo::jsjson {

// Each field() call pairs a JSON key with a member pointer. The tuple is constexpr, so the key set
// and its order are fixed at compile time, and renaming a key here changes the wire format without
// touching the struct.
template <>
struct Fields<engine::SolveInput> {
  static constexpr auto list = std::make_tuple(
      field("engine_version", &engine::SolveInput::engine_version),
      field("now_ms", &engine::SolveInput::now_ms, OmitEmpty),
      field("horizon_start", &engine::SolveInput::horizon_start),
      field("horizon_days", &engine::SolveInput::horizon_days), field("timezone", &engine::SolveInput::timezone),
      field("task_defs", &engine::SolveInput::task_defs), field("constraints", &engine::SolveInput::constraints),
      field("pinned_blocks", &engine::SolveInput::pinned_blocks));
};

// Keys match the member names, in declaration order.
template <>
struct Fields<engine::Violation> {
  static constexpr auto list =
      std::make_tuple(field("task_key", &engine::Violation::task_key, OmitEmpty),
                      field("constraint_id", &engine::Violation::constraint_id, OmitEmpty),
                      field("reason", &engine::Violation::reason), field("suggestion", &engine::Violation::suggestion));
};

// block_id, task_key and constraint_id are all optional on the wire.
template <>
struct Fields<engine::Compromise> {
  static constexpr auto list = std::make_tuple(field("block_id", &engine::Compromise::block_id, OmitEmpty),
                                               field("task_key", &engine::Compromise::task_key, OmitEmpty),
                                               field("constraint_id", &engine::Compromise::constraint_id, OmitEmpty),
                                               field("reason", &engine::Compromise::reason));
};

// Key order follows the struct: target, placed, then missing minutes.
template <>
struct Fields<engine::UnplacedWork> {
  static constexpr auto list = std::make_tuple(
      field("task_key", &engine::UnplacedWork::task_key), field("title", &engine::UnplacedWork::title),
      field("target_minutes", &engine::UnplacedWork::target_minutes),
      field("placed_minutes", &engine::UnplacedWork::placed_minutes),
      field("missing_minutes", &engine::UnplacedWork::missing_minutes), field("reason", &engine::UnplacedWork::reason));
};

// Plain counters, none omitted.
template <>
struct Fields<engine::SolveStats> {
  static constexpr auto list =
      std::make_tuple(field("placed", &engine::SolveStats::placed), field("unplaced", &engine::SolveStats::unplaced),
                      field("solve_ms", &engine::SolveStats::solve_ms));
};

// Nested types (Block, Violation, stats) are written through their own Fields specialisations.
template <>
struct Fields<engine::SolveOutput> {
  static constexpr auto list = std::make_tuple(
      field("blocks", &engine::SolveOutput::blocks), field("violations", &engine::SolveOutput::violations),
      field("compromises", &engine::SolveOutput::compromises), field("feasibility", &engine::SolveOutput::feasibility),
      field("unplaced", &engine::SolveOutput::unplaced), field("stats", &engine::SolveOutput::stats));
};

}  // namespace tarvo::jsjson
