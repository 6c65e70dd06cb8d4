// Holding a decoded artifact against the user's real calendar before anyone
// sees it: the engine applies and solves it beside the other plans and the
// shared calendar, then the schedule is checked against what the model wrote
// and what the user demanded.
//
// Used by the turn pipeline (reply text), the tool loop (submissions) and
// the preview tool. Every function reads the turn and works on copies, so
// any number may run at once for one turn.
//
//   Validation v = checkArtifact(json, prose, zone, turn);
//   if (!v.problem.empty()) ...;          // back to the model as a repair
//   else if (v.kind == kQuestionCard) ...; // a conflict card, or the model's own card
//   else if (auto* ok = std::get_if<validated>(&v.payload)) ...;
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/chat.h"
#include "agent/internal/artifact.h"
#include "engine/conflicts.h"
#include "engine/solve.h"
#include "engine/types.h"

namespace tarvo::agent {

// The turn as the checks read it: the normalised request (today, zone,
// plans, shared blocks, the user's slots and limits), the reply's prose
// ("" for previews) and the current instant.
struct turnContext {
  const ChatInput& in;
  std::string prose;
  std::chrono::system_clock::time_point now;
};

// A solved schedule as the person is shown it beside the artifact.
struct schedulePreview {
  std::string feasibility;
  std::vector<engine::UnplacedWork> unplaced;
  std::vector<engine::Violation> violations;
  std::vector<engine::Compromise> compromises;
  std::vector<std::string> notes;
};

// An accepted artifact: the set, or the patch with "calendar" written into
// its calendar operations.
struct validated {
  std::variant<constraintSet, patch> payload;
  std::optional<schedulePreview> preview;
  std::vector<engine::Block> blocks;  // of the new plan or of the current plan
};

// Exactly one holds: a problem (kind and payload empty); a question card
// (a conflict card, or the model's own card passed through); an accepted
// artifact; a patch emptied of no-ops, passed through; or nothing at all (a
// patch without operations).
struct Validation {
  std::string kind;
  std::variant<std::monostate, validated, patch, questionCard> payload;
  std::string problem;
};

// Decodes, drops no-op operations and validates.
Validation checkArtifact(std::string_view json, std::string_view prose, std::string_view zone,
                         const turnContext& turn);
Validation validateSchedule(const Artifact& artifact, std::string_view zone, const turnContext& turn);

// The operations that change something in the current plan, the shared
// calendar or the plan record; all of them without a current plan.
std::vector<engine::ApplyOp> filterNoops(const std::vector<engine::ApplyOp>& ops, const turnContext& turn);

struct DeleteCheck {
  std::string problem;
  bool is_delete = false;
};
DeleteCheck checkDeletePlan(const std::vector<engine::ApplyOp>& ops, const turnContext& turn);

// Blocks computed for plans during this validation, by plan id.
using PlanBlocks = std::vector<std::pair<std::string, std::vector<engine::Block>>>;

struct CalendarCheck {
  std::optional<questionCard> card;
  std::string problem;
};
CalendarCheck checkCalendarOps(const std::vector<engine::ApplyOp>& ops, std::string_view zone,
                               const PlanBlocks& computed, const turnContext& turn);

// The title by which the turn pipeline knows a conflict card.
inline constexpr std::string_view kConflictCardTitle = "需要先解决时间冲突";
questionCard conflictCard(const std::vector<engine::ScheduleConflict>& conflicts, std::string_view zone);

// The fixed_block constraints laid out as pinned blocks over the horizon.
std::vector<engine::Block> fixedBlocks(const std::vector<engine::Constraint>& constraints, std::string_view start,
                                       int64_t days, std::string_view zone);

schedulePreview scheduleHint(const std::vector<engine::TaskDef>& defs, std::string_view zone,
                             const engine::SolveOutput& out);
// Tasks whose blocks mostly miss the period they prefer.
std::vector<std::string> preferenceNotes(const std::vector<engine::TaskDef>& defs,
                                         const std::vector<engine::Block>& blocks, std::string_view zone);

// The sentence standing for an artifact when the reply has no prose.
std::string artifactProse(const std::variant<std::monostate, validated, patch, questionCard>& payload);
std::string trimSentence(std::string_view text);

}  // namespace tarvo::agent

namespace tarvo::jsjson {

template <>
struct Fields<agent::schedulePreview> {
  using P = agent::schedulePreview;
  static constexpr auto list =
      std::make_tuple(field("feasibility", &P::feasibility), field("unplaced", &P::unplaced),
                      field("violations", &P::violations), field("compromises", &P::compromises),
                      field("notes", &P::notes, OmitEmpty));
};

}  // namespace tarvo::jsjson
