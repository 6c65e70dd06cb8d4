// The agent's own time for one whole turn when the model answers at once:
// routing, the user message for the stored realistic request (a current
// plan of 75 blocks, 8 other plans, 64 shared blocks), a reply carrying a
// patch that changes a task's duration and re-solves the plan, validation
// with its solve, and every frame encoded. The frames are dropped.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/chat.h"
#include "agent/prompt_fixture.h"
#include "base/log.h"
#include "llm/scripted_provider.h"

namespace tarvo::agent {
namespace {

constexpr std::string_view kRoute =
    R"({"intent":"edit_plan","ready":true,"missing":[],"topic_shift":false,"web":false,"slots":[],"limits":{},)"
    R"("notes":{"confirmed":["国庆多陪家人"],"rejected":[],"open":[],"prefs":[]}})";

// The reply: a sentence, then a patch against the fixture's current plan
// whose duration change makes validation solve the plan again. The whole
// plan: kept blocks of the other tasks would overlap the other plans' blocks,
// which makes an "affected_only" re-solve infeasible for this request.
constexpr std::string_view kReply =
    "睡前阅读改成 40 分钟，其余按原计划重排。\n```json\n"
    R"({"type":"patch","summary":"睡前阅读改为 40 分钟并重排受影响的时间块。","ops":[)"
    R"({"op":"update_task_def","key":"read","patch":{"duration_min":40}},)"
    R"({"op":"reschedule","scope":"all","keep_pinned":true}]})"
    "\n```";

Chat InstantChat(Instant now) {
  Chat chat;
  chat.Router = llm::ScriptedProvider::answering("router", std::string(kRoute));
  chat.Provider = std::make_shared<llm::ScriptedProvider>(
      "main", [](const Context&, const llm::Request&, const llm::EventFn& on) -> tarvo::Result<llm::Result> {
        // Streamed in a few pieces, as a model does.
        llm::Result r{.Provider = "main", .Model = "m1"};
        const std::string_view reply = kReply;
        for (size_t at = 0; at < reply.size(); at += 64) {
          const std::string piece(reply.substr(at, 64));
          llm::emit(on, llm::Event{llm::EventText, piece, {}});
          r.Content += piece;
        }
        return r;
      });
  chat.Logger = std::make_shared<log::Logger>(std::vector<std::shared_ptr<log::Sink>>{});
  chat.Now = [now] { return now; };
  return chat;
}

void BM_Turn(benchmark::State& state) {
  Result<LoadedPrompt> fx = LoadPromptFixture("current_plan");
  if (!fx) {
    state.SkipWithError(fx.error().text().c_str());
    return;
  }
  const Chat chat = InstantChat(fx->now);

  // Once, so that the timing is of the path meant: an accepted patch, not a
  // conflict card or a repair.
  {
    std::vector<std::string> frames;
    ChatInput in = fx->request;
    const TurnResult r = chat.run(
        Context::Background(),
        [&](std::string_view f) -> Status {
          frames.emplace_back(f);
          return {};
        },
        in);
    bool artifact = false;
    std::string all;
    for (const std::string& f : frames) {
      artifact = artifact || (f.find("\nevent: artifact\n") != std::string::npos &&
                              f.find(R"("kind":"patch")") != std::string::npos);
      all += f;
    }
    if (r.state != "completed" || !artifact) {
      state.SkipWithError(("the turn did not end with an accepted patch:\n" + all).c_str());
      return;
    }
  }

  size_t bytes = 0;
  const Emit discard = [&](std::string_view f) -> Status {
    bytes += f.size();
    return {};
  };
  for (auto _ : state) {
    ChatInput in = fx->request;  // the turn owns its copy of the request
    TurnResult r = chat.run(Context::Background(), discard, in);
    benchmark::DoNotOptimize(r);
  }
  state.counters["frame_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Turn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvo::agent
