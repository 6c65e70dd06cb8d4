// One attempt of a turn against the model (the tool loop), the tool
// catalogue the model is offered, the wrappers every planner tool call runs
// through, and the web research call of planning turns.
//
// Used by the turn pipeline:
//
//   llm::Request req{.Messages = conversation, .MaxTokens = chat.MaxTokens};
//   req.Tools = submitSpecs(in.plan.has_value());   // minus what the route rules out
//   for (auto& t : plannerSpecs()) req.Tools.push_back(t);
//   toolEnv env = newToolEnv(in, zone, now);
//   GenerateResult g = chat.generate(attempt_ctx, &env, on_event, on_progress, req);
//
// Chat::generate runs on the turn's thread and delivers events and progress
// there; the planner tool calls of one model response run on threads of
// their own and are joined before it goes on. Everything here reads the
// turn's data only, so any number of turns may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/chat.h"
#include "agent/internal/planner_tools.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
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

// "submit_plan", "ask_questions", "propose_patch".
bool IsSubmitTool(std::string_view name);
// "query_calendar", "find_free_slots", "preview_schedule".
bool IsPlannerTool(std::string_view name);

// A tool handler: context, tool name, arguments text -> result text.
using ToolHandler = std::function<std::string(const Context&, std::string_view, std::string_view)>;
using ToolWrapper = std::function<ToolHandler(ToolHandler)>;
// Applies the wrappers from the last to the first: the first is outermost.
ToolHandler chainTools(ToolHandler inner, const std::vector<ToolWrapper>& wrappers);

// The wrappers, outermost first. auditTools logs "tool_call" for every
// call; observeTools opens the "agent.tool" span and tells the observer
// (none: spans only); recoverTools turns an exception into the failure
// result; timeoutTools replaces the result of a call that outlived limit.
ToolWrapper auditTools(std::shared_ptr<log::Logger> logger);
ToolWrapper observeTools(std::shared_ptr<Observer> observer);
ToolHandler recoverTools(ToolHandler next);
ToolWrapper timeoutTools(std::chrono::nanoseconds limit);

// The planner tool calls admitted in one generate. One thread at a time.
class toolBudget {
 public:
  explicit toolBudget(int64_t limit) : limit_(limit) {}
  // Counts one call: "" while within the limit, then the refusal result.
  std::string admit();

 private:
  int64_t count_ = 0;
  int64_t limit_;
};

inline constexpr int64_t kToolBudget = 12;
inline constexpr std::chrono::seconds kStallLimit{25};
inline constexpr std::chrono::seconds kToolLimit{10};

// The tool loop's limits, and the innermost tool handler (none: the planner
// tools of env). Chat::generate uses the defaults.
struct GenerateOptions {
  std::chrono::nanoseconds stall = kStallLimit;
  std::chrono::nanoseconds tool_limit = kToolLimit;
  ToolHandler tools;
};

// Chat::generate with its parts. Tools run only when env is given and the
// request offers some.
GenerateResult GenerateWith(const Context& ctx, const Chat& chat, const toolEnv* env, const llm::EventFn& on_event,
                            const std::function<void(std::string_view label)>& on_progress, const llm::Request& req,
                            const GenerateOptions& options);

}  // namespace tarvo::agent
