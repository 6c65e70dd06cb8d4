// Applying patch operations to a plan, with everything needed to show, undo
// and follow up the change.
#pragma once

#include <string>
#include <vector>

#include "engine/errors.h"
#include "engine/patch.h"
#include "engine/types.h"

namespace tarvo::engine {

struct PatchResult {
  PlanState state;
  // Applied in order to `state`, these undo the change, last operation first.
  std::vector<ApplyOp> inverse_ops;
  // The solver's inputs changed: the schedule must be solved again.
  bool requiresReschedule = false;
  // "block:<id>", "task:<key>", "constraint:<id>" for every operation whose
  // target was not found (it had no effect). Callers treat any as failure.
  std::vector<std::string> missing;
};

// Applies the operations in order to a copy of the state; the state given is
// not changed. Fails only with an error wrapping ErrInvalidInput.
Result<PatchResult> ApplyPatch(const std::vector<ApplyOp>& ops, const PlanState& state);

}  // namespace tarvo::engine

namespace tarvo::jsjson {

template <>
struct Fields<engine::PatchResult> {
  static constexpr auto list = std::make_tuple(field("state", &engine::PatchResult::state),
                                               field("inverse_ops", &engine::PatchResult::inverse_ops),
                                               field("requires_reschedule", &engine::PatchResult::requiresReschedule),
                                               field("missing", &engine::PatchResult::missing));
};

}  // namespace tarvo::jsjson
