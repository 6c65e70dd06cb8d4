// Plan records shared by the engine, the agent, the store, sync and the page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "jsjson/codec.h"

namespace tarvo::engine {

struct Plan {
  std::string id;
  std::string title;
  std::string horizon_start;
  int64_t horizon_days = 0;
  std::string timezone;
  std::string status;
  int64_t version = 0;
  std::string source_template_id;
  std::string created_at;
  std::string updated_at;
};

struct Frequency {
  std::string type;
  int64_t count = 0;
};

struct TaskDef {
  std::string key;
  std::string title;
  std::string category;
  int64_t duration_min = 0;
  Frequency frequency;
  std::string priority;
  bool splittable = false;
  std::string preferred_period;
  int64_t sort_order = 0;
  std::string notes;
  std::string deadline;
  std::string earliest_start;
  std::vector<std::string> depends_on;
  std::vector<int64_t> weekdays;
};

struct MutexSubjects {
  std::string kind;
  std::vector<std::string> values;
};

// One record for every constraint type; each type reads some of the fields.
// A payload decoded from JSON keeps its input text in `raw` and is written
// back exactly as it came: whoever edits the fields of a decoded payload and
// wants the edit written must clear `raw`.
struct ConstraintPayload {
  std::string type;
  std::optional<int64_t> weekday;
  std::string date;
  std::string start;
  std::string end;
  std::optional<std::string> label;
  std::vector<int64_t> weekdays;
  bool include_quiet = false;
  std::string category;
  int64_t max_minutes = 0;
  std::optional<MutexSubjects> subjects;
  std::string mode;
  std::string strength;
  std::string task_key;
  std::string period;
  int64_t minutes = 0;
  std::string title;

  std::string raw;

  // The label when one is set (an empty one included), else the fallback.
  std::string labelOr(std::string_view fallback) const;
};

struct Constraint {
  std::string id;
  ConstraintPayload payload;
  std::string source;
  bool enabled = false;
};

struct Block {
  std::string id;
  std::string task_key;
  std::string title;
  std::string category;
  std::string start_utc;
  std::string end_utc;
  std::string priority;
  bool pinned = false;
  std::string origin;
  std::string notes;
  std::optional<int64_t> recurrence_weekday;
  std::string unavailable_date;
  std::string status;
  std::string completed_at;
  std::optional<int64_t> actual_duration_min;
  std::string progress_updated_at;
  std::vector<std::string> parallel_with;
};

// A block without an id: what an "add_block" operation carries.
struct ManualBlock {
  std::string title;
  std::string category;
  std::string start_utc;
  std::string end_utc;
  std::string priority;
  bool pinned = false;
  std::string notes;
  std::optional<int64_t> recurrence_weekday;
  std::string unavailable_date;
  std::string origin;
  std::string task_key;
  std::vector<std::string> parallel_with;
  std::string status;
  std::string completed_at;
  std::optional<int64_t> actual_duration_min;
  std::string progress_updated_at;

  // The block this one becomes under the given id; no origin means "manual".
  Block toBlock(std::string id) const;
};

struct PlanState {
  Plan plan;
  std::vector<TaskDef> task_defs;
  std::vector<Constraint> constraints;
  std::vector<Block> blocks;
};

// Minutes of one local day, start inclusive, end exclusive.
struct Interval {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const Interval&) const = default;
};

}  // namespace tarvo::engine

namespace tarvo::jsjson {

template <>
struct Fields<engine::Plan> {
  static constexpr auto list =
      std::make_tuple(field("id", &engine::Plan::id, OmitEmpty), field("title", &engine::Plan::title),
                      field("horizon_start", &engine::Plan::horizon_start),
                      field("horizon_days", &engine::Plan::horizon_days), field("timezone", &engine::Plan::timezone),
                      field("status", &engine::Plan::status), field("version", &engine::Plan::version),
                      field("source_template_id", &engine::Plan::source_template_id, OmitEmpty),
                      field("created_at", &engine::Plan::created_at), field("updated_at", &engine::Plan::updated_at));
};

template <>
struct Fields<engine::Frequency> {
  static constexpr auto list =
      std::make_tuple(field("type", &engine::Frequency::type), field("count", &engine::Frequency::count, OmitEmpty));
};

template <>
struct Fields<engine::TaskDef> {
  static constexpr auto list = std::make_tuple(
      field("key", &engine::TaskDef::key), field("title", &engine::TaskDef::title),
      field("category", &engine::TaskDef::category), field("duration_min", &engine::TaskDef::duration_min),
      field("frequency", &engine::TaskDef::frequency), field("priority", &engine::TaskDef::priority, OmitEmpty),
      field("splittable", &engine::TaskDef::splittable),
      field("preferred_period", &engine::TaskDef::preferred_period, OmitEmpty),
      field("sort_order", &engine::TaskDef::sort_order), field("notes", &engine::TaskDef::notes, OmitEmpty),
      field("deadline", &engine::TaskDef::deadline, OmitEmpty),
      field("earliest_start", &engine::TaskDef::earliest_start, OmitEmpty),
      field("depends_on", &engine::TaskDef::depends_on, OmitEmpty),
      field("weekdays", &engine::TaskDef::weekdays, OmitEmpty));
};

template <>
struct Fields<engine::MutexSubjects> {
  static constexpr auto list =
      std::make_tuple(field("kind", &engine::MutexSubjects::kind), field("values", &engine::MutexSubjects::values));
};

// The payload keeps its input text; see ConstraintPayload.
template <>
struct Codec<engine::ConstraintPayload> {
  static void write(Writer& w, const engine::ConstraintPayload& p);
  static Status read(Value& v, engine::ConstraintPayload& out);
  static bool empty(const engine::ConstraintPayload&) { return false; }
};

template <>
struct Fields<engine::Constraint> {
  static constexpr auto list =
      std::make_tuple(field("id", &engine::Constraint::id), field("payload", &engine::Constraint::payload),
                      field("source", &engine::Constraint::source), field("enabled", &engine::Constraint::enabled));
};

template <>
struct Fields<engine::Block> {
  static constexpr auto list =
      std::make_tuple(field("id", &engine::Block::id), field("task_key", &engine::Block::task_key, OmitEmpty),
                      field("title", &engine::Block::title), field("category", &engine::Block::category),
                      field("start_utc", &engine::Block::start_utc), field("end_utc", &engine::Block::end_utc),
                      field("priority", &engine::Block::priority, OmitEmpty), field("pinned", &engine::Block::pinned),
                      field("origin", &engine::Block::origin), field("notes", &engine::Block::notes, OmitEmpty),
                      field("recurrence_weekday", &engine::Block::recurrence_weekday, OmitEmpty),
                      field("unavailable_date", &engine::Block::unavailable_date, OmitEmpty),
                      field("status", &engine::Block::status, OmitEmpty),
                      field("completed_at", &engine::Block::completed_at, OmitEmpty),
                      field("actual_duration_min", &engine::Block::actual_duration_min, OmitEmpty),
                      field("progress_updated_at", &engine::Block::progress_updated_at, OmitEmpty),
                      field("parallel_with", &engine::Block::parallel_with, OmitEmpty));
};

template <>
struct Fields<engine::ManualBlock> {
  static constexpr auto list = std::make_tuple(
      field("title", &engine::ManualBlock::title), field("category", &engine::ManualBlock::category),
      field("start_utc", &engine::ManualBlock::start_utc), field("end_utc", &engine::ManualBlock::end_utc),
      field("priority", &engine::ManualBlock::priority, OmitEmpty), field("pinned", &engine::ManualBlock::pinned),
      field("notes", &engine::ManualBlock::notes, OmitEmpty),
      field("recurrence_weekday", &engine::ManualBlock::recurrence_weekday, OmitEmpty),
      field("unavailable_date", &engine::ManualBlock::unavailable_date, OmitEmpty),
      field("origin", &engine::ManualBlock::origin, OmitEmpty),
      field("task_key", &engine::ManualBlock::task_key, OmitEmpty),
      field("parallel_with", &engine::ManualBlock::parallel_with, OmitEmpty),
      field("status", &engine::ManualBlock::status, OmitEmpty),
      field("completed_at", &engine::ManualBlock::completed_at, OmitEmpty),
      field("actual_duration_min", &engine::ManualBlock::actual_duration_min, OmitEmpty),
      field("progress_updated_at", &engine::ManualBlock::progress_updated_at, OmitEmpty));
};

template <>
struct Fields<engine::PlanState> {
  static constexpr auto list = std::make_tuple(
      field("plan", &engine::PlanState::plan), field("task_defs", &engine::PlanState::task_defs),
      field("constraints", &engine::PlanState::constraints), field("blocks", &engine::PlanState::blocks));
};

template <>
struct Fields<engine::Interval> {
  static constexpr auto list =
      std::make_tuple(field("start", &engine::Interval::start), field("end", &engine::Interval::end));
};

}  // namespace tarvo::jsjson
