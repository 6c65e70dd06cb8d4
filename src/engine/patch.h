// Patch operations: one change to a plan each, with their JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/types.h"
#include "jsjson/codec.h"

namespace tarvo::engine {

// JSON key -> raw JSON text, keys in byte order.
using RawValues = std::map<std::string, std::string, std::less<>>;

// Field changes: JSON key -> raw JSON text of the new value. The text "null"
// removes the key.
struct Patch {
  RawValues values;

  bool has(std::string_view key) const { return values.find(key) != values.end(); }
  // The value read as a JSON string; empty when absent or not a string.
  std::string str(std::string_view key) const;

  bool operator==(const Patch&) const = default;
};

struct ApplyOp {
  std::string op;
  std::string key;
  std::string id;
  std::string client_id;
  std::string plan_id;
  std::string source;
  std::optional<bool> enabled;
  // Hints naming the block meant when its id is stale.
  std::string task_key;
  std::string date;
  std::string title;
  bool allow_overlap = false;
  std::string start_utc;
  std::string end_utc;
  std::string origin;
  std::optional<int64_t> recurrence_weekday;
  std::string unavailable_date;
  std::string scope;
  std::optional<bool> keep_pinned;

  // The value of an adding operation, in the slot its op reads; at most one
  // is written.
  std::optional<TaskDef> task_def;
  std::optional<ConstraintPayload> payload;
  std::optional<ManualBlock> block;
  std::optional<Patch> patch;
};

// An "update_plan" patch that changes the horizon or its zone: what the
// solver works from.
bool MovesHorizon(const Patch& plan_patch);

// The id when it is a UUID (8-4-4-4-12 hexadecimal digits, either case),
// else empty: only such ids are worth carrying back into a re-added record.
std::string uuidOrEmpty(std::string_view id);

}  // namespace tarvo::engine

namespace tarvo::jsjson {

template <>
struct Codec<engine::Patch> {
  static void write(Writer& w, const engine::Patch& p);
  static Status read(Value& v, engine::Patch& out);
  static bool empty(const engine::Patch& p) { return p.values.empty(); }
};

// The value is decoded by op; an op that takes no value refuses one.
template <>
struct Codec<engine::ApplyOp> {
  static void write(Writer& w, const engine::ApplyOp& op);
  static Status read(Value& v, engine::ApplyOp& out);
  static bool empty(const engine::ApplyOp&) { return false; }
};

}  // namespace tarvo::jsjson
