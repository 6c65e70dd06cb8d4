// The engine's rules as JSON requests, in one table: the engine tool's
// commands and the page's bound methods are both registered from it, so a
// rule's names, request and answer are stated here only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/apply_patch.h"
#include "engine/calendar.h"
#include "engine/conflicts.h"
#include "engine/errors.h"
#include "engine/requests.h"
#include "engine/reschedule.h"
#include "engine/solve.h"

namespace tarvo::engine {

// One rule: a request record in, an answer record out.
template <class In, class Out>
struct Rule {
  std::string_view command;  // the engine tool's command; empty when the tool does not offer it
  std::string_view method;   // the page's bound method; empty when the page does not call it
  std::string_view request;  // the input as the tool's errors name it: "reading <request>: …"
  std::string_view help;     // the request and the answer, for the tool's usage text
  Result<Out> (*run)(const In&);
};

// Calls visit(rule) for every rule.
template <class Visit>
void ForEachRule(Visit&& visit) {
  visit(Rule<SolveInput, SolveOutput>{"solve", "Solve", "SolveInput", "SolveInput -> SolveOutput",
                                      [](const SolveInput& in) { return Solve(in); }});
  visit(Rule<ApplyPatchRequest, PatchResult>{
      "apply-patch", "ApplyPatch", "apply-patch input",
      "{ops, state} -> {state, inverse_ops, requires_reschedule, missing}",
      [](const ApplyPatchRequest& in) { return ApplyPatch(in.ops, in.state); }});
  visit(Rule<RescheduleRequest, RescheduleResult>{
      "reschedule", "ReschedulePinnedBlocks", "reschedule input", "{ops, before, after} -> {keep}",
      [](const RescheduleRequest& in) -> Result<RescheduleResult> {
        std::vector<Block> keep = TARVO_TRY(ReschedulePinnedBlocks(in.ops, in.before, in.after));
        return RescheduleResult{std::move(keep)};
      }});
  visit(Rule<BusyCutsRequest, std::vector<Constraint>>{
      "busy-cuts", "BlockBusyCuts", "busy-cuts input", R"({"blocks":[…],"timezone":"…"} -> busy cuts)",
      [](const BusyCutsRequest& in) { return BlockBusyCuts(in.blocks, in.timezone); }});
  visit(Rule<NowPastCutRequest, std::vector<Constraint>>{
      "", "NowPastCut", "", "", [](const NowPastCutRequest& in) {
        return NowPastCut(in.timezone, in.horizon_start, in.horizon_days, in.now_ms);
      }});
  visit(Rule<ScheduleConflictsRequest, std::vector<ScheduleConflict>>{
      "conflicts", "ScheduleConflicts", "conflicts input",
      "{proposed, constraints, existing, horizon_start, days, timezone} -> [conflict]",
      [](const ScheduleConflictsRequest& in) {
        return ScheduleConflicts(in.proposed, in.constraints, in.existing, in.horizon_start, in.days, in.timezone);
      }});
  visit(Rule<FindConflictsRequest, std::vector<PlanConflict>>{
      "find-conflicts", "FindConflicts", "find-conflicts input", "{plans, focus} -> [plan conflict]",
      [](const FindConflictsRequest& in) { return FindConflicts(in.plans, in.focus); }});
  visit(Rule<LocalRequest, LocalResult>{
      "local", "", "local input", R"({"instant":"…","timezone":"…"} -> {"day","minutes"})",
      [](const LocalRequest& in) -> Result<LocalResult> {
        std::string day = TARVO_TRY(LocalDay(in.instant, in.timezone));
        const int64_t minutes = TARVO_TRY(LocalMinutes(in.instant, in.timezone));
        return LocalResult{std::move(day), minutes};
      }});
}

}  // namespace tarvo::engine
