// parseArtifact on a large constraint set (about 30 KB: 30 tasks with long
// notes and 40 constraints), whole and cut off half-way through, where the
// repair closes and decodes the text at its last cut points.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "agent/internal/artifact.h"

namespace {

using tarvo::agent::parseArtifact;

std::string LargeSet() {
  std::string notes;
  for (int i = 0; i < 25; ++i) notes += "复习第一章的例题，整理错题，";  // 250 units
  std::string tasks;
  for (int i = 0; i < 30; ++i) {
    if (i) tasks += ',';
    tasks += fmt::format(
        R"({{"key":"task_{}","title":"任务{}","category":"study","duration_min":45,"frequency":{{"type":"per_week","count":3}},"priority":"high","preferred_period":"morning","weekdays":[1,3,5],"notes":"{}"}})",
        i, i, notes);
  }
  std::string constraints;
  for (int i = 0; i < 40; ++i) {
    if (i) constraints += ',';
    constraints += fmt::format(
        R"({{"type":"busy_window","weekday":{},"start":"{:02d}:00","end":"{:02d}:30","label":"课程{}"}})", i % 7,
        6 + i % 12, 6 + i % 12, i);
  }
  return fmt::format(
      R"({{"type":"constraint_set","plan_title":"期末复习","horizon_start":"2026-03-02","horizon_days":28,"task_defs":[{}],"constraints":[{}],"clarifications_needed":["周末可以学习吗？"]}})",
      tasks, constraints);
}

const std::string& Whole() {
  static const std::string s = "计划如下：\n```json\n" + LargeSet() + "\n```\n请确认。";
  return s;
}

// The stream stopped half-way, inside a task's notes.
const std::string& Cut() {
  static const std::string s = [] {
    const std::string set = LargeSet();
    size_t at = set.find("整理错题", set.size() / 2);
    return "计划如下：\n```json\n" + set.substr(0, at);
  }();
  return s;
}

// Cut inside the constraints, in a busy window before its end: the three
// latest cut points close into windows without times and fail, the fourth
// drops the window.
const std::string& CutInConstraints() {
  static const std::string s = [] {
    const std::string set = LargeSet();
    size_t at = set.find(R"("end")", set.find(R"("label":"课程20")") - 30);
    return "计划如下：\n```json\n" + set.substr(0, at + 3);
  }();
  return s;
}

void BM_ParseWhole(benchmark::State& state) {
  for (auto _ : state) {
    auto a = parseArtifact(Whole(), "2026-03-02", "Asia/Shanghai");
    if (!a) state.SkipWithError(a.error().text().c_str());
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Whole().size()));
}
BENCHMARK(BM_ParseWhole)->Unit(benchmark::kMicrosecond);

void BM_ParseTruncated(benchmark::State& state) {
  for (auto _ : state) {
    auto a = parseArtifact(Cut(), "2026-03-02", "Asia/Shanghai");
    if (!a) state.SkipWithError(a.error().text().c_str());
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Cut().size()));
}
BENCHMARK(BM_ParseTruncated)->Unit(benchmark::kMicrosecond);

void BM_ParseTruncatedInConstraints(benchmark::State& state) {
  for (auto _ : state) {
    auto a = parseArtifact(CutInConstraints(), "2026-03-02", "Asia/Shanghai");
    if (!a) state.SkipWithError(a.error().text().c_str());
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * CutInConstraints().size()));
}
BENCHMARK(BM_ParseTruncatedInConstraints)->Unit(benchmark::kMicrosecond);

}  // namespace
