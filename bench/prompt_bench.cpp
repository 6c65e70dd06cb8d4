// The user message of one planning turn, built as the turn builds it
// (normalise, then build), for the stored realistic request: a current plan
// of 75 blocks over the National Day holidays in another zone, 8 other
// plans, 64 shared blocks, habits, notes and overlaps between plans.
#include <benchmark/benchmark.h>

#include "agent/prompt_fixture.h"

namespace tarvo::agent {
namespace {

void BM_BuildUserMessage(benchmark::State& state) {
  Result<LoadedPrompt> fx = LoadPromptFixture("current_plan");
  if (!fx) {
    state.SkipWithError(fx.error().text().c_str());
    return;
  }
  const Instant now = fx->now;
  size_t bytes = 0;
  for (auto _ : state) {
    ChatInput in = fx->request;  // the turn owns its copy of the request
    const std::string zone = normalizeInput(in, now);
    std::string message = buildUserMessage(now, zone, in);
    bytes = message.size();
    benchmark::DoNotOptimize(message);
  }
  state.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildUserMessage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tarvo::agent
