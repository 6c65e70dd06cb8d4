// Which blocks stay in place when a patched plan is solved again.
#pragma once

#include <vector>

#include "engine/errors.h"
#include "engine/patch.h"
#include "engine/types.h"

namespace tarvo::engine {

// The blocks of `after` (the result of applying `ops` to `before`) that the
// next solve keeps as they are, in their order in `after`: linked, pinned,
// progressed and moved blocks, manual blocks of untouched tasks, and, short
// of a full reset, the blocks of tasks the change did not affect. Fails only
// with an error wrapping ErrInvalidInput.
Result<std::vector<Block>> ReschedulePinnedBlocks(const std::vector<ApplyOp>& ops, const PlanState& before,
                                                  const PlanState& after);

}  // namespace tarvo::engine
