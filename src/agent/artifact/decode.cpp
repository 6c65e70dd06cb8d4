// The artifact envelopes and their rules, and the horizon a deadline sets.
#include <absl/time/civil_time.h>

#include <algorithm>
#include <array>

#include "agent/internal/artifact.h"
#include "base/text.h"

namespace tarvo::agent {

// parseArtifact returns ErrNoArtifact and ErrArtifactTruncated. The decoders in this file return
// ErrArtifactFields on any shape or rule failure, and decodeOp returns ErrOpFields.
const Error ErrNoArtifact("没有有效产物");
const Error ErrArtifactTruncated("产物被截断");
const Error ErrArtifactFields("产物字段无效");
const Error ErrOpFields("操作字段无效");
const Error ErrArgsNotObject("参数不是合法 JSON 对象");

namespace {

// The operations of a patch before each is decoded on its own.
struct patchEnvelope {
  std::string type;
  std::string summary;
  // Ops stay as raw JSON texts so that decodeOp can normalise the local times of each one before
  // it is read as a typed op.
  std::vector<jsjson::Raw> ops;
};

// Reads only the "type" key, so decodeArtifact can choose a decoder before it knows the shape of
// the rest.
struct kindOnly {
  std::string type;
};

}  // namespace
}  // namespace tarvo::agent

namespace tarvo::jsjson {

// The order of the tuple gives each key its index, and ReadNoted and Noted::given use that same
// index for presence.
template <>
struct Fields<agent::patchEnvelope> {
  using P = agent::patchEnvelope;
  static constexpr auto list =
      std::make_tuple(field("type", &P::type), field("summary", &P::summary), field("ops", &P::ops));
};

template <>
struct Fields<agent::kindOnly> {
  static constexpr auto list = std::make_tuple(field("type", &agent::kindOnly::type));
};

}  // namespace tarvo::jsjson

namespace tarvo::agent {
namespace {

using internal::AtMost;
using internal::Units;

// Whether a record's key was absent, null or given a value: the rules tell
// required from optional, and null from absent, where the record cannot.
enum class Given : uint8_t { Absent, Null, Value };

template <class T>
constexpr size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(jsjson::Fields<T>::list)>>;

template <class T>
struct Noted {
  T rec{};
  // The array is value-initialised, so every slot starts at zero, which is Given::Absent, the
  // first enumerator. A key the text never names therefore reads as absent.
  std::array<Given, kFieldCount<T>> given{};

  // Callers pass only names from the field list of T. find_field gives the index of the name in
  // that list.
  Given operator[](std::string_view key) const {
    const int i = jsjson::internal::find_field(jsjson::Fields<T>::list, key, std::make_index_sequence<kFieldCount<T>>{});
    return given[static_cast<size_t>(i)];
  }
};

// The object decoded as the record reads it, noting each key's presence.
template <class T>
Result<Noted<T>> ReadNoted(std::string_view json) {
  Noted<T> out;
  constexpr auto& list = jsjson::Fields<T>::list;
  constexpr auto seq = std::make_index_sequence<kFieldCount<T>>{};
  TARVO_TRY(jsjson::ReadDocument(json, [&](jsjson::Value& v) {
    return v.fields([&](std::string_view key, jsjson::Value& fv) -> Status {
      const int i = jsjson::internal::find_field(list, key, seq);
      // Keys outside the field list are skipped, not rejected.
      if (i < 0) return fv.skip();
      // The kind is read before the field is read, so a null is recorded as Null even when the
      // record field cannot hold it. If a key is repeated, the later occurrence sets the presence.
      out.given[static_cast<size_t>(i)] = TARVO_TRY(fv.kind()) == jsjson::Kind::Null ? Given::Null : Given::Value;
      return jsjson::internal::read_field(fv, out.rec, list, i, seq);
    });
  }));
  return out;
}

// A deadline constraint sets the horizon: from its start to the deadline,
// both days included, at most a year. A deadline before the start leaves it.
void ApplyDeadline(constraintSet& set, std::string_view today) {
  // Only the first deadline constraint sets the horizon.
  auto deadline = std::find_if(set.constraints.begin(), set.constraints.end(),
                               [](const engine::ConstraintPayload& p) { return p.type == "deadline"; });
  if (deadline == set.constraints.end()) return;
  const std::string_view start = set.horizon_start.empty() ? today : std::string_view(set.horizon_start);
  absl::CivilDay from, to;
  // The start must pass IsDate as well as parse. If either parse fails, the horizon is left as it
  // was.
  if (!internal::IsDate(start) || !absl::ParseCivilTime(absl::string_view(start.data(), start.size()), &from) ||
      !absl::ParseCivilTime(deadline->date, &to))
    return;
  // A deadline six days after the start gives 7. The same day gives 1. The day before gives 0, and
  // the horizon is left unchanged.
  const int64_t d = (to - from) + 1;
  if (d >= 1) set.horizon_days = std::min<int64_t>(d, 365);
}

Result<constraintSet> DecodeConstraintSet(std::string_view json, std::string_view today) {
  auto noted = ReadNoted<constraintSet>(json);
  if (!noted) return Fail(ErrArtifactFields);
  const auto& n = *noted;
  constraintSet set = std::move(noted->rec);
  // plan_title, constraints and clarifications_needed must each be present and non-null.
  // horizon_days may be absent but not null.
  if (n["plan_title"] != Given::Value || n["horizon_days"] == Given::Null || n["constraints"] != Given::Value ||
      n["clarifications_needed"] != Given::Value)
    return Fail(ErrArtifactFields);
  // The default is filled in before the range check, so an absent value counts as 7 days.
  if (n["horizon_days"] == Given::Absent) set.horizon_days = 7;
  // validTask and validConstraint fill defaults in place, such as a priority or a strength, so the
  // set that is returned keeps those filled values.
  const bool ok =
      AtMost(set.plan_title, 60) && (set.horizon_start.empty() || internal::IsDate(set.horizon_start)) &&
      set.horizon_days >= 1 && set.horizon_days <= 365 && !set.task_defs.empty() && set.task_defs.size() <= 30 &&
      std::all_of(set.task_defs.begin(), set.task_defs.end(), validTask) && set.constraints.size() <= 40 &&
      std::all_of(set.constraints.begin(), set.constraints.end(), validConstraint) &&
      set.clarifications_needed.size() <= 2 &&
      std::all_of(set.clarifications_needed.begin(), set.clarifications_needed.end(),
                  [](const std::string& s) { return AtMost(s, 200); });
  if (!ok) return Fail(ErrArtifactFields);
  // This runs after validation, so a deadline can replace a horizon_days that the text gave
  // explicitly.
  ApplyDeadline(set, today);
  return set;
}

Result<patch> DecodePatch(std::string_view json, std::string_view zone) {
  auto noted = ReadNoted<patchEnvelope>(json);
  if (!noted) return Fail(ErrArtifactFields);
  const auto& n = *noted;
  patchEnvelope& env = noted->rec;
  // ops must be given, even as an empty list. summary is required only when there is at least one
  // op, and the type is not checked here.
  if (n["ops"] != Given::Value || env.ops.size() > 30 || !AtMost(env.summary, 200)) return Fail(ErrArtifactFields);
  if (!env.ops.empty() && n["summary"] != Given::Value) return Fail(ErrArtifactFields);
  patch out{std::move(env.type), std::move(env.summary), {}};
  out.ops.reserve(env.ops.size());
  // Each op is decoded in order into a newly appended slot. The first failure returns its error,
  // and the partly built patch is dropped.
  for (const jsjson::Raw& raw : env.ops) TARVO_TRY(decodeOp(raw.text, zone, out.ops.emplace_back()));
  return out;
}

// A title, if given, may have at most 40 units. There must be one to three questions, each of
// 1–140 units. Options, if given, must number two to four, each of 1–40 units.
Result<questionCard> DecodeQuestionCard(std::string_view json) {
  auto card = jsjson::Decode<questionCard>(json);
  if (!card) return Fail(ErrArtifactFields);
  auto valid_question = [](const question& q) {
    if (!Units(q.text, 1, 140)) return false;
    if (!q.options) return true;
    return q.options->size() >= 2 && q.options->size() <= 4 &&
           std::all_of(q.options->begin(), q.options->end(), [](const std::string& o) { return Units(o, 1, 40); });
  };
  if ((card->title && !AtMost(*card->title, 40)) || card->questions.empty() || card->questions.size() > 3 ||
      !std::all_of(card->questions.begin(), card->questions.end(), valid_question))
    return Fail(ErrArtifactFields);
  return std::move(*card);
}

template <class T>
Result<Artifact> AsArtifact(std::string_view kind, Result<T> payload) {
  // A failed payload keeps its own error, so op errors reach the caller as ErrOpFields.
  if (!payload) return Fail(payload.error());
  return Artifact{std::string(kind), std::move(*payload)};
}

}  // namespace

// The text is read twice: first for its type, then in full by the matching decoder.
Result<Artifact> decodeArtifact(std::string_view json, std::string_view today, std::string_view zone) {
  auto kind = jsjson::Decode<kindOnly>(json);
  if (!kind) return Fail(ErrArtifactFields);
  return internal::DecodeAs(kind->type, json, today, zone);
}

Result<Artifact> internal::DecodeAs(std::string_view kind, std::string_view json, std::string_view today,
                                    std::string_view zone) {
  if (kind == kConstraintSet) return AsArtifact(kConstraintSet, DecodeConstraintSet(json, today));
  if (kind == kPatch) return AsArtifact(kPatch, DecodePatch(json, zone));
  if (kind == kQuestionCard) return AsArtifact(kQuestionCard, DecodeQuestionCard(json));
  // An unknown kind is a field failure, just like a bad payload.
  return Fail(ErrArtifactFields);
}

std::string EncodePayload(const Artifact& a) {
  // Decoded payloads hold only what the reader gave, so the writer cannot fail.
  return std::visit([](const auto& p) { return jsjson::Marshal(p).value_or(""); }, a.payload);
}

}  // namespace tarvo::agent
