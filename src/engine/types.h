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

// Every field of a block but its id, shared by Block and ManualBlock so that
// a field exists in one place and copying between them cannot miss one.
struct BlockBody {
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

struct Block : BlockBody {
  std::string id;
};

// A block without an id: what an "add_block" operation carries.
struct ManualBlock : BlockBody {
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

// The two forms of a block list the same fields in their own orders.
template <>
struct Fields<engine::Block> {
  using B = engine::Block;
  static constexpr auto list = std::make_tuple(
      field("id", &B::id), field<B>("task_key", &B::task_key, OmitEmpty), field<B>("title", &B::title),
      field<B>("category", &B::category), field<B>("start_utc", &B::start_utc), field<B>("end_utc", &B::end_utc),
      field<B>("priority", &B::priority, OmitEmpty), field<B>("pinned", &B::pinned), field<B>("origin", &B::origin),
      field<B>("notes", &B::notes, OmitEmpty), field<B>("recurrence_weekday", &B::recurrence_weekday, OmitEmpty),
      field<B>("unavailable_date", &B::unavailable_date, OmitEmpty), field<B>("status", &B::status, OmitEmpty),
      field<B>("completed_at", &B::completed_at, OmitEmpty),
      field<B>("actual_duration_min", &B::actual_duration_min, OmitEmpty),
      field<B>("progress_updated_at", &B::progress_updated_at, OmitEmpty),
      field<B>("parallel_with", &B::parallel_with, OmitEmpty));
};

template <>
struct Fields<engine::ManualBlock> {
  using M = engine::ManualBlock;
  static constexpr auto list = std::make_tuple(
      field<M>("title", &M::title), field<M>("category", &M::category), field<M>("start_utc", &M::start_utc),
      field<M>("end_utc", &M::end_utc), field<M>("priority", &M::priority, OmitEmpty), field<M>("pinned", &M::pinned),
      field<M>("notes", &M::notes, OmitEmpty), field<M>("recurrence_weekday", &M::recurrence_weekday, OmitEmpty),
      field<M>("unavailable_date", &M::unavailable_date, OmitEmpty), field<M>("origin", &M::origin, OmitEmpty),
      field<M>("task_key", &M::task_key, OmitEmpty), field<M>("parallel_with", &M::parallel_with, OmitEmpty),
      field<M>("status", &M::status, OmitEmpty), field<M>("completed_at", &M::completed_at, OmitEmpty),
      field<M>("actual_duration_min", &M::actual_duration_min, OmitEmpty),
      field<M>("progress_updated_at", &M::progress_updated_at, OmitEmpty));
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
