// What every planner tool call passes through on its way to the tools: a
// log line, a span and the observer, containment of faults, a time limit;
// and the count of calls one attempt may make.
#include <exception>

#include "agent/internal/generate.h"
#include "agent/internal/turn.h"
#include "base/trace.h"

namespace tarvo::agent {
namespace {

// These replace a tool's own result. Each starts with {"error" so that Failed counts them as
// failures.
constexpr std::string_view kToolFailed = R"({"error":"工具执行失败，换个方式或直接作答"})";
constexpr std::string_view kToolTimedOut = R"({"error":"工具超时：根据已有信息作答，不要编造"})";
constexpr std::string_view kBudgetSpent = R"({"error":"本轮查询次数已用完：根据已有信息直接提交或作答"})";

// Only the leading bytes are checked, so an error object with a space before it or with other keys
// first does not count as failed.
bool Failed(std::string_view result) { return result.starts_with(R"({"error")"); }

}  // namespace

ToolHandler chainTools(ToolHandler inner, const std::vector<ToolWrapper>& wrappers) {
  // The wrappers are applied from last to first, so the first in the list is outermost: for {a,
  // b}, a call goes through a, then b, then inner.
  for (auto it = wrappers.rbegin(); it != wrappers.rend(); ++it) inner = (*it)(std::move(inner));
  return inner;
}

ToolWrapper auditTools(std::shared_ptr<log::Logger> logger) {
  return [logger = std::move(logger)](ToolHandler next) -> ToolHandler {
    return [logger, next = std::move(next)](const Context& ctx, std::string_view name, std::string_view args) {
      const auto started = std::chrono::steady_clock::now();
      // The log line is written after the call returns, so it records the result size and
      // duration; a call that throws is not logged here.
      std::string result = next(ctx, name, args);
      const auto took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // Request id, attempt and step come from the call context, not from the tool arguments.
      const llm::CallInfo call = llm::CallFrom(ctx);
      logger->info("tool_call", {{"request_id", call.RequestID},
                                 {"attempt", call.Attempt},
                                 {"step", call.Step},
                                 {"tool", name},
                                 {"args_bytes", args.size()},
                                 {"result_bytes", result.size()},
                                 {"failed", Failed(result)},
                                 {"took_ms", took.count()}});
      return result;
    };
  };
}

ToolWrapper observeTools(std::shared_ptr<Observer> observer) {
  return [observer = std::move(observer)](ToolHandler next) -> ToolHandler {
    return [observer, next = std::move(next)](const Context& ctx, std::string_view name, std::string_view args) {
      const llm::CallInfo call = llm::CallFrom(ctx);
      const auto started = std::chrono::steady_clock::now();
      auto [span_ctx, span] =
          agentTracer()
              .Start(ctx, "agent.tool", trace::SpanKind::Internal,
                     {{"agent.tool", name}, {"agent.request_id", call.RequestID}, {"agent.step", call.Step}});
      // The inner handler gets span_ctx, so spans opened by the tool nest under this one.
      std::string result = next(span_ctx, name, args);
      const auto took = std::chrono::steady_clock::now() - started;
      const bool failed = Failed(result);
      span.SetAttributes({{"agent.tool_failed", failed},
                          {"agent.tool_ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()}});
      span.End();
      // The observer is optional; the span is recorded either way.
      if (observer) observer->ObserveTool(name, took, failed);
      return result;
    };
  };
}

ToolHandler recoverTools(ToolHandler next) {
  // Where this sits in the chain decides which wrappers see the exception and which see only the
  // error result.
  return [next = std::move(next)](const Context& ctx, std::string_view name, std::string_view args) {
    try {
      return next(ctx, name, args);
    } catch (...) {
      // A fault in one tool costs the model one answer, not the turn.
      return std::string(kToolFailed);
    }
  };
}

ToolWrapper timeoutTools(std::chrono::nanoseconds limit) {
  return [limit](ToolHandler next) -> ToolHandler {
    return [limit, next = std::move(next)](const Context& ctx, std::string_view name, std::string_view args) {
      const auto started = std::chrono::steady_clock::now();
      auto [call_ctx, release] = Context::WithTimeout(ctx, limit);
      // The tool sees the tighter of the caller's deadline and this limit.
      std::string result = next(call_ctx, name, args);
      // The timer is released as soon as the call returns, not when the handler goes out of scope.
      release();
      // The limit is the call's own: an attempt that ends sooner is no time-out of the tool.
      return std::chrono::steady_clock::now() - started >= limit ? std::string(kToolTimedOut) : result;
    };
  };
}

std::string toolBudget::admit() {
  // Every call counts, including refused ones. With a limit of 3, the fourth call and every later
  // one get the spent message, and an empty string means the call is allowed.
  ++count_;
  return count_ > limit_ ? std::string(kBudgetSpent) : std::string();
}

}  // namespace tarvo::agent
