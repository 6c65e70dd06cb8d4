// One "llm.stream" span per model call.
#pragma once

#include "base/trace.h"
#include "llm/provider.h"

namespace tarvo::llm {

Middleware Traced(trace::Tracer tracer);

}  // namespace tarvo::llm
