// The engine's patch and conflict commands: apply-patch, reschedule,
// conflicts, find-conflicts.
#include <string>
#include <vector>

#include "cli/command.h"
#include "engine/apply_patch.h"
#include "engine/conflicts.h"
#include "engine/reschedule.h"
#include "jsjson/codec.h"

namespace tarvo::cli {
namespace {

struct ApplyPatchInput {
  std::vector<engine::ApplyOp> ops;
  engine::PlanState state;
};

struct RescheduleInput {
  std::vector<engine::ApplyOp> ops;
  engine::PlanState before;
  engine::PlanState after;
};

struct RescheduleOutput {
  std::vector<engine::Block> keep;
};

struct ConflictsInput {
  std::vector<engine::Block> proposed;
  std::vector<engine::Constraint> constraints;
  std::vector<engine::Block> existing;
  std::string horizon_start;
  int64_t days = 0;
  std::string timezone;
};

struct FindConflictsInput {
  std::vector<engine::ConflictPlan> plans;
  std::string focus;
};

}  // namespace
}  // namespace tarvo::cli

namespace tarvo::jsjson {

template <>
struct Fields<cli::ApplyPatchInput> {
  static constexpr auto list =
      std::make_tuple(field("ops", &cli::ApplyPatchInput::ops), field("state", &cli::ApplyPatchInput::state));
};

template <>
struct Fields<cli::RescheduleInput> {
  static constexpr auto list =
      std::make_tuple(field("ops", &cli::RescheduleInput::ops), field("before", &cli::RescheduleInput::before),
                      field("after", &cli::RescheduleInput::after));
};

template <>
struct Fields<cli::RescheduleOutput> {
  static constexpr auto list = std::make_tuple(field("keep", &cli::RescheduleOutput::keep));
};

template <>
struct Fields<cli::ConflictsInput> {
  static constexpr auto list = std::make_tuple(
      field("proposed", &cli::ConflictsInput::proposed), field("constraints", &cli::ConflictsInput::constraints),
      field("existing", &cli::ConflictsInput::existing), field("horizon_start", &cli::ConflictsInput::horizon_start),
      field("days", &cli::ConflictsInput::days), field("timezone", &cli::ConflictsInput::timezone));
};

template <>
struct Fields<cli::FindConflictsInput> {
  static constexpr auto list =
      std::make_tuple(field("plans", &cli::FindConflictsInput::plans), field("focus", &cli::FindConflictsInput::focus));
};

}  // namespace tarvo::jsjson

namespace tarvo::cli {
namespace {

// Reads the input as In, runs f on it and writes what f returns.
template <class In, class F>
Result<std::string> Run(std::string_view input, std::string_view command, F&& f) {
  auto in = jsjson::Decode<In>(input);
  if (!in) return Fail(Wrap(in.error(), "reading " + std::string(command) + " input"));
  auto out = f(*in);
  if (!out) return Fail(out.error());
  return jsjson::Marshal(*out);
}

Result<std::string> RunApplyPatch(std::string_view input) {
  return Run<ApplyPatchInput>(input, "apply-patch",
                              [](const ApplyPatchInput& in) { return engine::ApplyPatch(in.ops, in.state); });
}

Result<std::string> RunReschedule(std::string_view input) {
  return Run<RescheduleInput>(input, "reschedule", [](const RescheduleInput& in) -> Result<RescheduleOutput> {
    auto keep = engine::ReschedulePinnedBlocks(in.ops, in.before, in.after);
    if (!keep) return Fail(keep.error());
    return RescheduleOutput{std::move(*keep)};
  });
}

Result<std::string> RunConflicts(std::string_view input) {
  return Run<ConflictsInput>(input, "conflicts", [](const ConflictsInput& in) {
    return engine::ScheduleConflicts(in.proposed, in.constraints, in.existing, in.horizon_start, in.days,
                                     in.timezone);
  });
}

Result<std::string> RunFindConflicts(std::string_view input) {
  return Run<FindConflictsInput>(input, "find-conflicts", [](const FindConflictsInput& in) {
    return engine::FindConflicts(in.plans, in.focus);
  });
}

const Command apply_patch("apply-patch", "{ops, state} -> {state, inverse_ops, requires_reschedule, missing}",
                          RunApplyPatch);
const Command reschedule("reschedule", "{ops, before, after} -> {keep}", RunReschedule);
const Command conflicts("conflicts", "{proposed, constraints, existing, horizon_start, days, timezone} -> [conflict]",
                        RunConflicts);
const Command find_conflicts("find-conflicts", "{plans, focus} -> [plan conflict]", RunFindConflicts);

}  // namespace
}  // namespace tarvo::cli
