// The agent's tracer. Every span the agent opens (the turn, the router call,
// tool calls, web research) comes from it. Safe from any thread.
#pragma once

#include "base/trace.h"

namespace tarvo::agent {

// The tracer named "tarvo/agent".
const trace::Tracer& agentTracer();

}  // namespace tarvo::agent
