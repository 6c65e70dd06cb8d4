/*
 * Gives the engine records their two small behaviours and ConstraintPayload its hand-written JSON
 * codec. Writing a payload replays its kept raw text when there is any. Otherwise it walks a local
 * field table in which every key but "type" is left out when empty, and it adds an explicit zero
 * "minutes" for buffer constraints. Reading checks for an object and captures its compacted text,
 * then parses that text a second time through the same table, and stores the text only once every
 * field has read without error.
 */
#include "engine/types.h"

#include <utility>

namespace tarvo::engine {

std::string ConstraintPayload::labelOr(std::string_view fallback) const {
  return label ? *label : std::string(fallback);
}

Block ManualBlock::toBlock(std::string id) const {
  // The whole BlockBody base is copied from this block, and the id is moved in as the only member
  // Block adds.
  Block b{*this, std::move(id)};
  if (b.origin.empty()) b.origin = "manual";
  return b;
}

}  // namespace tarvo::engine

namespace tarvo::jsjson {

namespace {

using engine::ConstraintPayload;

// The tuple order is the key order that write emits, and read looks keys up in this same tuple, so
// a payload member missing here is neither written nor read.
constexpr auto kPayloadFields = std::make_tuple(
    field("type", &ConstraintPayload::type), field("weekday", &ConstraintPayload::weekday, OmitEmpty),
    field("date", &ConstraintPayload::date, OmitEmpty), field("start", &ConstraintPayload::start, OmitEmpty),
    field("end", &ConstraintPayload::end, OmitEmpty), field("label", &ConstraintPayload::label, OmitEmpty),
    field("weekdays", &ConstraintPayload::weekdays, OmitEmpty),
    field("include_quiet", &ConstraintPayload::include_quiet, OmitEmpty),
    field("category", &ConstraintPayload::category, OmitEmpty),
    field("max_minutes", &ConstraintPayload::max_minutes, OmitEmpty),
    field("subjects", &ConstraintPayload::subjects, OmitEmpty), field("mode", &ConstraintPayload::mode, OmitEmpty),
    field("strength", &ConstraintPayload::strength, OmitEmpty),
    field("task_key", &ConstraintPayload::task_key, OmitEmpty), field("period", &ConstraintPayload::period, OmitEmpty),
    field("minutes", &ConstraintPayload::minutes, OmitEmpty), field("title", &ConstraintPayload::title, OmitEmpty));

constexpr size_t kPayloadFieldCount = std::tuple_size_v<decltype(kPayloadFields)>;

}  // namespace

void Codec<ConstraintPayload>::write(Writer& w, const ConstraintPayload& p) {
  if (!p.raw.empty()) {
    w.raw(p.raw);
    return;
  }
  w.begin_object();
  std::apply([&](const auto&... f) { (internal::write_field(w, p, f), ...); }, kPayloadFields);
  // A buffer of zero minutes still says so; every other empty key is left out.
  if (p.type == "buffer" && p.minutes == 0) {
    w.key("minutes");
    w.integer(0);
  }
  w.end_object();
}

Status Codec<ConstraintPayload>::read(Value& v, ConstraintPayload& out) {
  // A JSON null leaves out untouched and succeeds.
  if (v.is_null()) return {};
  if (TARVO_TRY(v.kind()) != Kind::Object) return Fail(v.type_error("object"));
  // The reader moves forward only, so the kept text is read a second time
  // for the fields.
  std::string raw = TARVO_TRY(v.raw());
  ConstraintPayload p;
  // A second ReadDocument takes its own parser from the thread's pool, so this nested parse does
  // not disturb the cursor of the outer document.
  Status st = ReadDocument(raw, [&](Value& obj) {
    return obj.fields([&](std::string_view key, Value& fv) -> Status {
      // Lookup tries an exact key and then an ASCII case-insensitive one, so "Max_Minutes" still
      // fills max_minutes; unknown keys are skipped.
      const int i = internal::find_field(kPayloadFields, key, std::make_index_sequence<kPayloadFieldCount>{});
      if (i < 0) return fv.skip();
      return internal::read_field(fv, p, kPayloadFields, i, std::make_index_sequence<kPayloadFieldCount>{});
    });
  });
  if (!st) {
    std::string_view inner = st.error().text();
    // The inner read only knows paths inside the payload; dropping its prefix and re-wrapping
    // through v.error puts the outer field path in front, with a single "json: " prefix.
    if (inner.starts_with("json: ")) inner.remove_prefix(6);
    return Fail(v.error(inner));
  }
  // raw and out are assigned only after a successful read, so on failure out keeps its old value.
  p.raw = std::move(raw);
  out = std::move(p);
  return {};
}

}  // namespace tarvo::jsjson
