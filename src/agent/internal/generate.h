// One attempt of a turn against the model (the tool loop), the tool
// catalogue the model is offered, the wrappers every planner tool call runs
// through, and the web research call of planning turns.
//
// Used by the turn pipeline. Chat::generate runs on the turn's thread; the
// planner tool calls of one model response run on threads of their own and
// are joined before it goes on. Everything here reads the turn's data only.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/chat.h"
#include "agent/internal/planner_tools.h"
#include "base/context.h"
#include "base/error.h"
#include "llm/provider.h"

namespace tarvo::agent {

// The environment of one turn's tools.
struct toolEnv {
  plannerTools planner;
};
toolEnv newToolEnv(const ChatInput& normalised, std::string zone, std::chrono::system_clock::time_point now);

// What one attempt produced. result.Content is the visible text of all
// model calls joined with a blank line, followed by the accepted or last
// rejected artifact in a fenced json block when there is one; Usage is
// summed over every call, Provider and Model are the last call's. error is
// set when the attempt failed (a failed model call, a stall, a cancelled
// context); result still holds the texts and usage so far.
struct GenerateResult {
  llm::Result result;
  Status error;
};

struct ResearchResult {
  std::string text;  // "" when the research failed or found nothing
  llm::Usage usage;
};

// The submit tools offered with or without a current plan, in catalogue
// order, and the three planner tools that always follow them.
std::vector<llm::ToolSpec> submitSpecs(bool has_current_plan);
std::vector<llm::ToolSpec> plannerSpecs();

// A tool handler: context, tool name, arguments text -> result text.
using ToolHandler = std::function<std::string(const Context&, std::string_view, std::string_view)>;
using ToolWrapper = std::function<ToolHandler(ToolHandler)>;
// Applies the wrappers from the last to the first: the first is outermost.
ToolHandler chainTools(ToolHandler inner, const std::vector<ToolWrapper>& wrappers);

}  // namespace tarvo::agent
