// The engine's patch and conflict commands: apply-patch, reschedule,
// conflicts, find-conflicts.
#include <string>

#include "cli/command.h"
#include "engine/apply_patch.h"
#include "engine/conflicts.h"
#include "engine/requests.h"
#include "engine/reschedule.h"
#include "jsjson/codec.h"

namespace tarvo::cli {
namespace {

// Reads the input as In, runs f on it and writes what f returns.
template <class In, class F>
Result<std::string> Run(std::string_view input, std::string_view command, F&& f) {
  // Every patch command goes through this path: decode the input, run f, then marshal the result.
  // f must return a Result-like value that supports bool testing, error() and operator*.
  auto in = jsjson::Decode<In>(input);
  // Only decoding errors get the "reading <command> input" prefix; errors from f pass through
  // unchanged.
  if (!in) return Fail(Wrap(in.error(), "reading " + std::string(command) + " input"));
  auto out = f(*in);
  if (!out) return Fail(out.error());
  return jsjson::Marshal(*out);
}

Result<std::string> RunApplyPatch(std::string_view input) {
  // The lambda's return type is deduced from ApplyPatch, so that function's Result type is what
  // gets marshalled.
  return Run<engine::ApplyPatchRequest>(input, "apply-patch", [](const engine::ApplyPatchRequest& in) {
    return engine::ApplyPatch(in.ops, in.state);
  });
}

Result<std::string> RunReschedule(std::string_view input) {
  return Run<engine::RescheduleRequest>(
      input, "reschedule", [](const engine::RescheduleRequest& in) -> Result<engine::RescheduleResult> {
        auto keep = engine::ReschedulePinnedBlocks(in.ops, in.before, in.after);
        if (!keep) return Fail(keep.error());
        // The kept blocks are wrapped in RescheduleResult, so the output is an object with a keep
        // field, as the help text says.
        return engine::RescheduleResult{std::move(*keep)};
      });
}

Result<std::string> RunConflicts(std::string_view input) {
  return Run<engine::ScheduleConflictsRequest>(input, "conflicts", [](const engine::ScheduleConflictsRequest& in) {
    return engine::ScheduleConflicts(in.proposed, in.constraints, in.existing, in.horizon_start, in.days,
                                     in.timezone);
  });
}

Result<std::string> RunFindConflicts(std::string_view input) {
  return Run<engine::FindConflictsRequest>(input, "find-conflicts", [](const engine::FindConflictsRequest& in) {
    // The plans and the focus are passed straight through; what comes back is marshalled as the
    // list of plan conflicts.
    return engine::FindConflicts(in.plans, in.focus);
  });
}

// Each help string names the fields of the JSON input and output; each command is registered when
// this object is constructed.
const Command apply_patch("apply-patch", "{ops, state} -> {state, inverse_ops, requires_reschedule, missing}",
                          RunApplyPatch);
const Command reschedule("reschedule", "{ops, before, after} -> {keep}", RunReschedule);
const Command conflicts("conflicts", "{proposed, constraints, existing, horizon_start, days, timezone} -> [conflict]",
                        RunConflicts);
const Command find_conflicts("find-conflicts", "{plans, focus} -> [plan conflict]", RunFindConflicts);

}  // namespace
}  // namespace tarvo::cli
