// The scheduling engine's one error. Every entry header of the engine
// (solve.h, apply_patch.h, reschedule.h, conflicts.h, calendar.h, rules.h)
// includes this one.
//
// Any module may call the engine. Its entry points are functions of their
// arguments alone: safe for concurrent use, with no state between calls
// beyond a process-wide cache of time zones.
#pragma once

#include "base/error.h"

namespace tarvo::engine {

// Every error the engine returns for bad input wraps this one; its full text
// is "engine: invalid input: <what is wrong>".
extern const Error ErrInvalidInput;

}  // namespace tarvo::engine
