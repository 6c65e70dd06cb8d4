// Solve on a year-long plan: alone, at 90 versus 365 days, and as a JSON
// round trip (decode input, solve, encode output) against the same decoding
// and encoding without the solve.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "engine/solve.h"
#include "jsjson/codec.h"

namespace {

using tarvo::engine::SolveInput;
using tarvo::engine::SolveOutput;

const std::string& HeavyBytes() {
  static const std::string bytes = [] {
    std::ifstream f(std::string(TARVO_SOURCE_DIR) + "/testdata/heavy_plan.json");
    std::stringstream s;
    s << f.rdbuf();
    if (s.str().empty()) {
      std::cerr << "testdata/heavy_plan.json is missing\n";
      std::exit(1);
    }
    return s.str();
  }();
  return bytes;
}

SolveInput Heavy() {
  auto in = tarvo::jsjson::Decode<SolveInput>(HeavyBytes());
  if (!in) {
    std::cerr << in.error().text() << "\n";
    std::exit(1);
  }
  return *in;
}

void BM_Solve(benchmark::State& state) {
  SolveInput in = Heavy();
  in.horizon_days = state.range(0);
  size_t blocks = 0;
  for (auto _ : state) {
    auto out = tarvo::engine::Solve(in);
    if (!out) state.SkipWithError(out.error().text().c_str());
    blocks = out->blocks.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["blocks"] = static_cast<double>(blocks);
  state.counters["task_days"] = static_cast<double>(in.horizon_days * in.task_defs.size());
}
BENCHMARK(BM_Solve)->Arg(90)->Arg(365)->Unit(benchmark::kMillisecond);

void BM_RoundTrip(benchmark::State& state) {
  const std::string& bytes = HeavyBytes();
  for (auto _ : state) {
    auto in = tarvo::jsjson::Decode<SolveInput>(bytes);
    auto out = tarvo::engine::Solve(*in);
    auto json = tarvo::jsjson::Marshal(*out);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMillisecond);

// The JSON work of the round trip without the solve: decode the same input,
// encode the same output.
void BM_DecodeEncodeOnly(benchmark::State& state) {
  const std::string& bytes = HeavyBytes();
  const SolveOutput out = tarvo::engine::Solve(Heavy()).value();
  for (auto _ : state) {
    auto in = tarvo::jsjson::Decode<SolveInput>(bytes);
    auto json = tarvo::jsjson::Marshal(out);
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeEncodeOnly)->Unit(benchmark::kMillisecond);

// Decoding the input and encoding it back, for scale.
void BM_DecodeEncodeInput(benchmark::State& state) {
  const std::string& bytes = HeavyBytes();
  for (auto _ : state) {
    auto in = tarvo::jsjson::Decode<SolveInput>(bytes);
    auto json = tarvo::jsjson::Marshal(*in);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeEncodeInput)->Unit(benchmark::kMillisecond);

}  // namespace

