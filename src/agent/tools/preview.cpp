// preview_schedule: the whole artifact check run on a draft, answered to
// the model instead of the person.
#include <string>
#include <vector>

#include "agent/internal/artifact.h"
#include "agent/internal/planner_tools.h"
#include "agent/internal/validate.h"

namespace tarvo::agent {
namespace {

// Returned as the tool error in all three cases where no draft can be read: arguments that are not
// an object, no "artifact" key, or a value that previewRaw rejects.
constexpr std::string_view kNoArtifact = "缺少 artifact 对象";
constexpr std::string_view kConflictHint = "与已有日程冲突：改时段，或提交问题卡让用户选择";
constexpr std::string_view kNothingToSchedule = "没有需要排程的改动";

// The answers, members in key order.
struct previewProblem {
  bool ok = false;
  std::string problem;
};
struct previewConflicts {
  // One entry per question of the card that validation returned.
  std::vector<std::string> conflicts;
  std::string hint;
  bool ok = false;
};
struct previewAccepted {
  // Copied from the schedule preview when validation produced one; tasks is filled for every
  // validated draft.
  std::vector<engine::Compromise> compromises;
  std::string feasibility;
  std::vector<std::string> notes;
  bool ok = true;
  std::vector<taskCount> tasks;
  std::vector<engine::UnplacedWork> unplaced;
};
struct previewNothing {
  std::string note;
  bool ok = true;
};

}  // namespace
}  // namespace tarvo::agent

namespace tarvo::jsjson {

// JSON field lists for the four answers. OmitEmpty drops empty compromises, feasibility, notes and
// unplaced, so an accepted patch that needed no solve comes out as ok plus tasks.
template <>
struct Fields<agent::previewProblem> {
  using P = agent::previewProblem;
  static constexpr auto list = std::make_tuple(field("ok", &P::ok), field("problem", &P::problem));
};
template <>
struct Fields<agent::previewConflicts> {
  using P = agent::previewConflicts;
  static constexpr auto list =
      std::make_tuple(field("conflicts", &P::conflicts), field("hint", &P::hint), field("ok", &P::ok));
};
template <>
struct Fields<agent::previewAccepted> {
  using P = agent::previewAccepted;
  static constexpr auto list =
      std::make_tuple(field("compromises", &P::compromises, OmitEmpty), field("feasibility", &P::feasibility, OmitEmpty),
                      field("notes", &P::notes, OmitEmpty), field("ok", &P::ok), field("tasks", &P::tasks),
                      field("unplaced", &P::unplaced, OmitEmpty));
};
template <>
struct Fields<agent::previewNothing> {
  using P = agent::previewNothing;
  static constexpr auto list = std::make_tuple(field("note", &P::note), field("ok", &P::ok));
};

}  // namespace tarvo::jsjson

namespace tarvo::agent {

// Reads the draft from the "artifact" argument and runs checkArtifact on it with the tool's
// request, clock and zone, turning each outcome into one answer for the model.
std::string previewSchedule(const plannerTools& tools, std::string_view arguments) {
  auto args = internal::ReadObject(arguments);
  if (!args) return toolError(kNoArtifact);
  auto artifact = internal::FindKey(*args, "artifact");
  if (artifact == args->end()) return toolError(kNoArtifact);
  auto json = previewRaw(artifact->second.text);
  if (!json) return toolError(kNoArtifact);

  // checkArtifact replaces this prose with its own prose argument, which is also empty here.
  const turnContext turn{.in = tools.request, .prose = "", .now = tools.now};
  Validation v = checkArtifact(*json, "", tools.zone, turn);
  if (!v.problem.empty()) return toolResult(previewProblem{.ok = false, .problem = v.problem});
  // The card comes either from a conflict found while validating or from a question-card draft
  // passed through; in both cases its question texts are listed as conflicts, with the hint.
  if (const auto* card = std::get_if<questionCard>(&v.payload); card && v.kind == kQuestionCard) {
    previewConflicts out{.conflicts = {}, .hint = std::string(kConflictHint), .ok = false};
    for (const question& q : card->questions) out.conflicts.push_back(q.text);
    return toolResult(out);
  }
  // Task counts come from the validated blocks; feasibility, unplaced work, compromises and notes
  // are copied only when a preview exists.
  if (const auto* ok = std::get_if<validated>(&v.payload)) {
    previewAccepted out;
    out.tasks = TaskCounts(ok->blocks, tools.zone);
    if (ok->preview) {
      out.feasibility = ok->preview->feasibility;
      out.unplaced = ok->preview->unplaced;
      out.compromises = ok->preview->compromises;
      out.notes = ok->preview->notes;
    }
    return toolResult(out);
  }
  // Reached when every patch operation was filtered out as a no-op, so there is no problem, no
  // card and no validated payload.
  return toolResult(previewNothing{.note = std::string(kNothingToSchedule), .ok = true});
}

}  // namespace tarvo::agent
