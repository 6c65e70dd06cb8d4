// Whatever tool calls a model sends, the tool loop answers every one of them
// in call order with one JSON object, or ends the attempt with a fenced
// artifact that is JSON itself.
//
// Input: a flags byte (bit 0: a current plan exists), then calls separated by
// line feeds, each a tool byte followed by the arguments text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/generate.h"
#include "jsjson/compact.h"
#include "llm/scripted_provider.h"

namespace {

using namespace tarvo;

constexpr std::string_view kTools[] = {"submit_plan",     "ask_questions",    "propose_patch", "query_calendar",
                                       "find_free_slots", "preview_schedule", "web_search"};

std::vector<llm::ToolCall> Calls(std::string_view data) {
  std::vector<llm::ToolCall> calls;
  while (!data.empty() && calls.size() < 16) {
    const size_t end = data.find('\n');
    const std::string_view one = data.substr(0, end);
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
    if (one.empty()) continue;
    calls.push_back(llm::ToolCall{.ID = "c" + std::to_string(calls.size()),
                                  .Type = "function",
                                  .Function = {std::string(kTools[static_cast<uint8_t>(one[0]) % std::size(kTools)]),
                                               std::string(one.substr(1))}});
  }
  return calls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<llm::ToolCall> calls = Calls(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));

  agent::ChatInput in;
  in.today = "2026-03-10";
  in.timezone = "Asia/Shanghai";
  if (data[0] & 1) {
    engine::PlanState p;
    p.plan.id = "p1";
    p.plan.title = "跑步";
    in.plan = p;
  }
  const agent::toolEnv env = agent::newToolEnv(in, "Asia/Shanghai", std::chrono::system_clock::from_time_t(1773108060));

  std::vector<llm::Message> answered;
  int step = 0;
  agent::Chat chat;
  chat.Logger = std::make_shared<log::Logger>(std::vector<std::shared_ptr<log::Sink>>{});
  chat.Provider = std::make_shared<llm::ScriptedProvider>(
      "fuzz", [&](const Context&, const llm::Request& req, const llm::EventFn&) -> Result<llm::Result> {
        if (step++ == 0) return llm::Result{.Content = "方案", .ToolCalls = calls};
        answered = req.Messages;
        return llm::Result{.Content = "完"};
      });
  llm::Request req{.Messages = {llm::Message{.Role = "user", .Content = "排"}},
                   .Tools = agent::submitSpecs(in.plan.has_value())};
  for (auto& s : agent::plannerSpecs()) req.Tools.push_back(s);

  const agent::GenerateResult got = chat.generate(Context::Background(), &env, {}, {}, req);
  if (!got.error) std::abort();
  if (calls.empty()) {
    if (got.result.Content != "方案") std::abort();
    return 0;
  }
  if (step == 1) {
    // Ended by a submission: the content closes with the artifact's fence.
    const std::string& c = got.result.Content;
    const size_t open = c.find("```json\n");
    if (open == std::string::npos || !c.ends_with("\n```")) std::abort();
    if (!jsjson::Compact(c.substr(open + 8, c.size() - open - 8 - 4))) std::abort();
    return 0;
  }
  // One tool message per call, after the assistant message, in call order.
  if (answered.size() != 2 + calls.size()) std::abort();
  for (size_t i = 0; i < calls.size(); ++i) {
    const llm::Message& m = answered[2 + i];
    if (m.Role != "tool" || m.ToolCallID != calls[i].ID || !jsjson::Compact(m.Content)) std::abort();
  }
  return 0;
}
