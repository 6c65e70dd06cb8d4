// The user message of one planning turn, built as the turn builds it
// (normalise, then build), for the stored realistic request: a current plan
// of 75 blocks over the National Day holidays in another zone, 8 other
// plans, 64 shared blocks, habits, notes and overlaps between plans.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "agent/internal/prompt.h"

namespace tarvo::agent {
namespace {

struct Fixture {
  std::string now;
  ChatInput request;
};

}  // namespace
}  // namespace tarvo::agent

namespace tarvo::jsjson {
template <>
struct Fields<agent::Fixture> {
  static constexpr auto list =
      std::make_tuple(field("now", &agent::Fixture::now), field("request", &agent::Fixture::request));
};
}  // namespace tarvo::jsjson

namespace tarvo::agent {
namespace {

void BM_BuildUserMessage(benchmark::State& state) {
  std::ifstream f(std::string(TARVO_SOURCE_DIR) + "/tests/agent/testdata/prompt/current_plan.json");
  std::stringstream text;
  text << f.rdbuf();
  Result<Fixture> fx = jsjson::Decode<Fixture>(text.str());
  if (!fx) {
    state.SkipWithError(fx.error().text().c_str());
    return;
  }
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, fx->now, &t, &err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  const Instant now = absl::ToChronoTime(t);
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
