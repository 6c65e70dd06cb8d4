// The web research of a planning turn: one short web-enabled call whose
// facts go into the user message, so the main call keeps its tools.
#include <absl/cleanup/cleanup.h>
#include <fmt/format.h>

#include "agent/internal/generate.h"
#include "agent/internal/turn.h"
#include "base/text.h"
#include "base/trace.h"

namespace tarvo::agent {
namespace {

using namespace std::chrono_literals;

// Deadline for the whole research call, applied through the child context below.
constexpr auto kResearchLimit = 30s;
constexpr int64_t kResearchMaxTokens = 1200;
// Cap applied to the model's trimmed answer before the heading is added, so the heading itself
// does not count toward it.
constexpr size_t kResearchUnits = 800;

constexpr std::string_view kResearchPrompt =
    "你是资料检索助手，为制定计划补充外部事实。联网搜索后，只列出制定这份计划会用到、且会变化的外部事实（日期、截止时间、"
    "地点、价格、政策、天气等），每条一行并注明来源网站，总共不超过 400 字。\n不要制定计划、不要给建议、不要寒暄。"
    "查不到的直接写「未查到：……」。";
constexpr std::string_view kResearchHead =
    "【联网查到的资料】（本轮已替你联网检索，按这些事实规划；资料里没有的就按常识并说明未核实）";

}  // namespace

// Returns empty text when there is no provider, the call fails or times out, or the answer is
// blank after trimming. Usage is filled only when the call returned an answer.
ResearchResult Chat::research(const Context& ctx, const ChatInput& in) const {
  const auto started = std::chrono::steady_clock::now();
  auto [span_ctx, span] =
      agentTracer()
          .Start(ctx, "agent.web_research", trace::SpanKind::Internal, {{"agent.request_id", in.request_id}});
  // Both cleanups run on every return path. The call context is released before the span ends
  // because destruction runs in reverse order.
  absl::Cleanup end_span = [&span] { span.End(); };
  auto [call_ctx, release] = Context::WithTimeout(span_ctx, kResearchLimit);
  absl::Cleanup release_call = release;

  llm::Request req;
  req.Messages = {llm::Message{.Role = std::string(llm::RoleSystem), .Content = std::string(kResearchPrompt)},
                  llm::Message{.Role = std::string(llm::RoleUser),
                               .Content = fmt::format("今天是 {}。用户的要求：{}", in.today, in.text)}};
  req.MaxTokens = kResearchMaxTokens;
  // Marks the request as a light, web-enabled call. It has no tools of its own, so the main
  // generation call keeps its tool set.
  req.Light = true;
  req.Web = true;

  ResearchResult out;
  std::string text;
  bool searched = false;
  if (Provider) {
    if (auto answer = Provider->Stream(call_ctx, req, {})) {
      out.usage = answer->Usage;
      text = clip(trim_space(answer->Content), kResearchUnits);
      // Recorded only for the log line: text is used whether or not a server-side search actually
      // ran.
      searched = !answer->ServerToolCalls.empty();
    }
  }
  const bool ok = !text.empty();
  span.SetAttribute("agent.research.ok", ok);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  logger()->info("agent_research",
                 {{"request_id", in.request_id}, {"ok", ok}, {"searched", searched}, {"took_ms", took.count()}});
  // The heading is the phrase the main system prompt refers to. Adding it only when there is text
  // means an empty result adds nothing to the user message.
  if (ok) out.text = fmt::format("{}\n{}", kResearchHead, text);
  return out;
}

}  // namespace tarvo::agent
