/*
 * Plan patch helpers and the JSON codecs for Patch and ApplyOp. A Patch stores each value as raw
 * JSON text under its key, so writing splices those texts back unchanged and str decodes one only
 * when asked. ApplyOp writes its plain fields through the kOpFields table, then at most one
 * "value" and the patch. Reading gathers the raw "value" text while the fields stream past and
 * decodes it only after the whole object is read, because op, which may come later, decides which
 * slot it fills.
 */
#include "engine/patch.h"

#include <tuple>
#include <utility>

#include "base/text.h"

namespace tarvo::engine {

std::string Patch::str(std::string_view key) const {
  auto it = values.find(key);
  // A present key whose raw text does not decode as a JSON string also yields "".
  if (it == values.end()) return "";
  auto s = jsjson::Decode<std::string>(it->second);
  return s ? *s : "";
}

bool MovesHorizon(const Patch& plan_patch) {
  return plan_patch.has("horizon_start") || plan_patch.has("horizon_days") || plan_patch.has("timezone");
}

std::string uuidOrEmpty(std::string_view id) {
  // 36 characters: 32 hex digits plus four hyphens.
  if (id.size() != 36) return "";
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // Hyphen positions of the 8-4-4-4-12 layout; every other position must be a hex digit.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return "";
      continue;
    }
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return "";
  }
  return std::string(id);
}

}  // namespace tarvo::engine

namespace tarvo::jsjson {
namespace {

using engine::ApplyOp;

// Every key but value and patch, which the codec handles itself.
constexpr auto kOpFields = std::make_tuple(
    field("op", &ApplyOp::op), field("key", &ApplyOp::key, OmitEmpty), field("id", &ApplyOp::id, OmitEmpty),
    field("client_id", &ApplyOp::client_id, OmitEmpty), field("plan_id", &ApplyOp::plan_id, OmitEmpty),
    field("source", &ApplyOp::source, OmitEmpty), field("enabled", &ApplyOp::enabled, OmitEmpty),
    field("task_key", &ApplyOp::task_key, OmitEmpty), field("date", &ApplyOp::date, OmitEmpty),
    field("title", &ApplyOp::title, OmitEmpty), field("allow_overlap", &ApplyOp::allow_overlap, OmitEmpty),
    field("start_utc", &ApplyOp::start_utc, OmitEmpty), field("end_utc", &ApplyOp::end_utc, OmitEmpty),
    field("origin", &ApplyOp::origin, OmitEmpty), field("recurrence_weekday", &ApplyOp::recurrence_weekday, OmitEmpty),
    field("unavailable_date", &ApplyOp::unavailable_date, OmitEmpty), field("scope", &ApplyOp::scope, OmitEmpty),
    field("keep_pinned", &ApplyOp::keep_pinned, OmitEmpty));

// Used to build the index sequences that find_field and read_field walk over the table.
constexpr size_t kOpFieldCount = std::tuple_size_v<decltype(kOpFields)>;

template <class T>
Status DecodeValue(const std::string& raw, std::optional<T>& slot) {
  // The slot is assigned only after the Unmarshal line, so an early return from TARVO_TRY leaves
  // it as it was.
  T value{};
  TARVO_TRY(Unmarshal(raw, value));
  slot = std::move(value);
  return {};
}

}  // namespace

void Codec<engine::Patch>::write(Writer& w, const engine::Patch& p) {
  w.begin_object();
  // Keys come out in the map's byte order, and each value is written as the raw text it was read
  // as.
  for (const auto& [key, raw] : p.values) {
    w.key(key);
    w.raw(raw);
  }
  w.end_object();
}

Status Codec<engine::Patch>::read(Value& v, engine::Patch& out) {
  // A JSON null leaves out unchanged.
  if (v.is_null()) return {};
  return v.fields([&](std::string_view key, Value& fv) -> Status {
    std::string raw = TARVO_TRY(fv.raw());
    // A key seen twice keeps its last raw value.
    out.values.insert_or_assign(std::string(key), std::move(raw));
    return {};
  });
}

void Codec<ApplyOp>::write(Writer& w, const ApplyOp& op) {
  w.begin_object();
  std::apply([&](const auto&... f) { (internal::write_field(w, op, f), ...); }, kOpFields);
  // When several slots are set, task_def wins over payload and payload over block, so exactly one
  // "value" key is written.
  if (op.task_def) {
    w.key("value");
    Write(w, *op.task_def);
  } else if (op.payload) {
    w.key("value");
    Write(w, *op.payload);
  } else if (op.block) {
    w.key("value");
    Write(w, *op.block);
  }
  if (op.patch) {
    w.key("patch");
    Write(w, *op.patch);
  }
  w.end_object();
}

Status Codec<ApplyOp>::read(Value& v, ApplyOp& out) {
  if (v.is_null()) return {};
  ApplyOp op;
  std::string value;  // raw; read once op is known, wherever it stands
  TARVO_TRY(v.fields([&](std::string_view key, Value& fv) -> Status {
    // Table fields are tried first; "patch" and "value" are matched ignoring ASCII case, and any
    // other key is skipped.
    const int i = internal::find_field(kOpFields, key, std::make_index_sequence<kOpFieldCount>{});
    if (i >= 0) return internal::read_field(fv, op, kOpFields, i, std::make_index_sequence<kOpFieldCount>{});
    if (ascii_iequal(key, "patch")) return Read(fv, op.patch);
    if (ascii_iequal(key, "value")) {
      value = TARVO_TRY(fv.raw());
      return {};
    }
    return fv.skip();
  }));
  // An absent or explicit null value leaves every value slot empty, whatever op is.
  if (!value.empty() && value != "null") {
    if (op.op == "add_task_def") {
      TARVO_TRY(DecodeValue(value, op.task_def));
    } else if (op.op == "add_constraint") {
      TARVO_TRY(DecodeValue(value, op.payload));
    } else if (op.op == "add_block") {
      TARVO_TRY(DecodeValue(value, op.block));
    } else {
      // A non-null value under any other op fails the whole read, and out is left untouched.
      return Fail("op " + quote(op.op) + " does not take a value");
    }
  }
  // out is replaced only here, so any earlier failure leaves the caller's object as it was.
  out = std::move(op);
  return {};
}

}  // namespace tarvo::jsjson
