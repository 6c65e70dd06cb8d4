// The model's artifacts: finding the JSON in a reply, repairing JSON cut off
// mid-stream, and decoding it strictly into bounded, typed values.
//
// Used by the turn pipeline (splitText, parseArtifact), the tool loop and the
// preview tool (submissionRaw, then decodeArtifact) and the artifact checks
// (decodeArtifact, splitCalendarOps). Everything here is a pure function of
// its arguments: safe for concurrent use.
//
//   auto [prose, candidate] = splitText(reply);
//   Result<Artifact> a = parseArtifact(reply, "2026-03-02", "Asia/Shanghai");
//   if (!a) ...;  // a.error() is one of the sentinels below
//   if (auto* set = std::get_if<constraintSet>(&a->payload)) ...;
//
// Model output is never trusted: every text limit counts UTF-16 code units,
// every enumeration is closed, and a value of the wrong JSON type rejects the
// whole artifact.
#pragma once

#include <absl/time/time.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/error.h"
#include "engine/patch.h"
#include "engine/types.h"
#include "jsjson/codec.h"

namespace tarvo::agent {

// The five refusals, by identity and byte for byte.
extern const Error ErrNoArtifact;         // "没有有效产物"
extern const Error ErrArtifactTruncated;  // "产物被截断"
extern const Error ErrArtifactFields;     // "产物字段无效"
extern const Error ErrOpFields;           // "操作字段无效"
extern const Error ErrArgsNotObject;      // "参数不是合法 JSON 对象"

inline constexpr std::string_view kConstraintSet = "constraint_set";
inline constexpr std::string_view kPatch = "patch";
inline constexpr std::string_view kQuestionCard = "question_card";

// The submission tools and the kinds they submit.
inline constexpr std::string_view kSubmitPlan = "submit_plan";      // a constraint_set
inline constexpr std::string_view kAskQuestions = "ask_questions";  // a question_card
inline constexpr std::string_view kProposePatch = "propose_patch";  // a patch

// The pseudo plan id of the shared calendar.
inline constexpr std::string_view kCalendarPlan = "calendar";

// A new plan.
struct constraintSet {
  std::string type;
  std::string plan_title;
  std::string horizon_start;  // empty: the turn's today
  int64_t horizon_days = 7;
  std::vector<engine::TaskDef> task_defs;
  std::vector<engine::ConstraintPayload> constraints;
  std::vector<std::string> clarifications_needed;
};

// Edits to existing plans or to the shared calendar.
struct patch {
  std::string type;
  std::string summary;
  std::vector<engine::ApplyOp> ops;
};

struct question {
  std::string text;
  std::optional<std::vector<std::string>> options;  // absent: a free answer
};

struct questionCard {
  std::string type;
  std::optional<std::string> title;
  std::vector<question> questions;
};

struct Artifact {
  std::string kind;  // kConstraintSet, kPatch or kQuestionCard
  std::variant<constraintSet, patch, questionCard> payload;
};

// The payload's JSON form.
std::string EncodePayload(const Artifact& a);

// A JSON object read member by member: key -> compact raw value.
using RawObject = std::map<std::string, jsjson::Raw>;

struct SplitReply {
  std::string prose;      // for the user, fences and artifact removed
  std::string candidate;  // the JSON the reply seems to carry; may be empty
};
SplitReply splitText(std::string_view reply);

// The artifact of a reply, fenced or bare, repaired when it was cut off.
// Fails with ErrNoArtifact, ErrArtifactTruncated, ErrArtifactFields or
// ErrOpFields.
Result<Artifact> parseArtifact(std::string_view reply, std::string_view today, std::string_view zone);

// The prefix with its open string, arrays and objects closed; empty when it
// has nothing open or a closer that does not match.
std::string closeJSON(std::string_view prefix);

// One artifact's JSON under every envelope, task, constraint and operation
// rule. today (YYYY-MM-DD) anchors a horizon without a start; zone (IANA)
// turns local times into instants. Fails with ErrArtifactFields or
// ErrOpFields.
Result<Artifact> decodeArtifact(std::string_view json, std::string_view today, std::string_view zone);

// One operation; on success out holds it. Fails with ErrOpFields.
Status decodeOp(std::string_view json, std::string_view zone, engine::ApplyOp& out);

// The task and constraint rules; they fill the defaults they name (priority
// "mid", strength "soft"). A payload given a default loses its kept text so
// that its encoding carries the default.
bool validTask(engine::TaskDef& t);
bool validConstraint(engine::ConstraintPayload& p);

// Field changes of "update_task_def" and "update_block".
bool taskPatch(const engine::Patch& p);
bool blockPatch(const engine::Patch& p);

// start_local / end_local ("YYYY-MM-DD HH:MM[:SS]", T or space) in the zone
// become start_utc / end_utc, only when both convert.
void normalizeTimes(RawObject& obj, std::string_view zone);

// A submission tool's arguments as an artifact's JSON (keys sorted). Fails
// with ErrArgsNotObject.
Result<std::string> submissionRaw(std::string_view tool, std::string_view args);
// A draft artifact completed the same way for a trial run: its own type
// when it names one, else a patch when it has "ops", else a constraint set.
// Fails with ErrArgsNotObject.
Result<std::string> previewRaw(std::string_view artifact);

struct CalendarSplit {
  std::vector<engine::ApplyOp> calendar;  // block operations on the shared calendar
  std::vector<engine::ApplyOp> plan;      // everything else, in patch order
  bool misplaced = false;                 // a non-block operation aimed at the calendar was dropped
};
CalendarSplit splitCalendarOps(const std::vector<engine::ApplyOp>& ops, const std::vector<engine::Block>& shared);
// Whether the operation is aimed at the shared calendar: by its plan id, or
// as a block operation without one naming a shared block.
bool OnCalendar(const engine::ApplyOp& op, const std::vector<engine::Block>& shared);

// An RFC 3339 instant ending in Z (fraction optional); nullopt otherwise.
std::optional<absl::Time> instant(std::string_view s);
// Both are instants and end is strictly later.
bool validSpan(std::string_view start, std::string_view end);

// Shared by the artifact files.
namespace internal {

bool IsDate(std::string_view s);
bool IsClock(std::string_view s);
bool IsUUID(std::string_view s);
bool IsCategory(std::string_view s);
bool IsPriority(std::string_view s);
// At most n UTF-16 code units; AtMost(s, 0) only for the empty text.
bool AtMost(std::string_view s, size_t n);
bool Units(std::string_view s, size_t min, size_t max);

// The JSON text when it is an object (null and every other value fail).
Result<RawObject> ReadObject(std::string_view json);
// The member a lower-case key names as the reader takes it from the
// object's encoding: the last, in key order, that matches without regard to
// ASCII case (the all-lower-case spelling sorts after every other one).
RawObject::iterator FindKey(RawObject& obj, std::string_view key);
std::string EncodeObject(const RawObject& obj);

// decodeArtifact once the kind is known, for a text no deeper than the
// reader goes.
Result<Artifact> DecodeAs(std::string_view kind, std::string_view json, std::string_view today,
                          std::string_view zone);

// The JSON text of a fenced or bare artifact in a reply (before repair).
std::string ArtifactText(std::string_view reply);
// An object start later followed by a "type" key.
bool HasTypedObject(std::string_view text);

}  // namespace internal
}  // namespace tarvo::agent

namespace tarvo::jsjson {

template <>
struct Fields<agent::constraintSet> {
  using S = agent::constraintSet;
  static constexpr auto list = std::make_tuple(
      field("type", &S::type), field("plan_title", &S::plan_title), field("horizon_start", &S::horizon_start, OmitEmpty),
      field("horizon_days", &S::horizon_days), field("task_defs", &S::task_defs), field("constraints", &S::constraints),
      field("clarifications_needed", &S::clarifications_needed));
};

template <>
struct Fields<agent::patch> {
  using P = agent::patch;
  static constexpr auto list =
      std::make_tuple(field("type", &P::type), field("summary", &P::summary), field("ops", &P::ops));
};

template <>
struct Fields<agent::question> {
  using Q = agent::question;
  static constexpr auto list = std::make_tuple(field("text", &Q::text), field("options", &Q::options, OmitEmpty));
};

template <>
struct Fields<agent::questionCard> {
  using C = agent::questionCard;
  static constexpr auto list = std::make_tuple(field("type", &C::type), field("title", &C::title, OmitEmpty),
                                               field("questions", &C::questions));
};

}  // namespace tarvo::jsjson
