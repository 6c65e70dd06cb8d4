// A bound on the number of model calls running at once.
#pragma once

#include <chrono>
#include <functional>

#include "llm/provider.h"

namespace tarvo::llm {

// At most `size` calls through this middleware run at once; the others wait
// for a free slot or for their context to end, whichever comes first.
// onWait hears how long each call waited (also when the wait was given up);
// onInflight hears +1 when a call starts and -1 when it ends. Either may be
// empty.
Middleware LimitedWithObserver(int size, std::function<void(std::chrono::nanoseconds)> onWait,
                               std::function<void(int)> onInflight);

}  // namespace tarvo::llm
