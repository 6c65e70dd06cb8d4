// The engine's rules on requests from the fuzzer's bytes: the first byte picks
// the rule, the rest is its JSON request. Every answer must encode and read
// back, and the two conflict searches must give exactly what their plain
// nested walks give, result or error.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/calendar.h"
#include "engine/conflict_walks.h"
#include "engine/conflicts.h"
#include "engine/internal/invalid_input.h"
#include "engine/internal/time.h"
#include "engine/requests.h"
#include "engine/reschedule.h"
#include "jsjson/codec.h"

namespace {

using namespace tarvo;
using namespace tarvo::engine;

template <class T>
void Truncate(std::vector<T>& list, size_t n) {
  if (list.size() > n) list.resize(n);
}

// Encodes an answer and reads it back; either failing is a bug.
template <class T>
std::string Encoded(const T& answer) {
  auto json = jsjson::Marshal(answer);
  if (!json || !jsjson::Decode<T>(*json)) std::abort();
  return *json;
}

template <class T>
std::string Outcome(const Result<T>& r) {
  return r ? Encoded(*r) : "error: " + r.error().text();
}

// The walks are quadratic: keep one input to a few dozen blocks a side.
void Conflicts(std::string_view json) {
  auto in = jsjson::Decode<ScheduleConflictsRequest>(json);
  if (!in) return;
  Truncate(in->proposed, 48);
  Truncate(in->existing, 48);
  Truncate(in->constraints, 8);
  in->days = std::min<int64_t>(in->days, 31);
  const auto fast = Outcome(
      ScheduleConflicts(in->proposed, in->constraints, in->existing, in->horizon_start, in->days, in->timezone));
  const auto plain = Outcome(internal::Boundary([&] {
    return testing::ScheduleWalk(in->proposed, in->constraints, in->existing, in->horizon_start, in->days,
                                 in->timezone);
  }));
  if (fast != plain) std::abort();
}

void FindPlanConflicts(std::string_view json) {
  auto in = jsjson::Decode<FindConflictsRequest>(json);
  if (!in) return;
  Truncate(in->plans, 6);
  for (auto& plan : in->plans) Truncate(plan.blocks, 24);
  const auto fast = Outcome(FindConflicts(in->plans, in->focus));
  const auto plain = Outcome(internal::Boundary([&] { return testing::PlanWalk(in->plans, in->focus); }));
  if (fast != plain) std::abort();
}

void Reschedule(std::string_view json) {
  auto in = jsjson::Decode<RescheduleRequest>(json);
  if (!in) return;
  if (auto keep = ReschedulePinnedBlocks(in->ops, in->before, in->after)) Encoded(RescheduleResult{*keep});
}

void BusyCuts(std::string_view json) {
  auto in = jsjson::Decode<BusyCutsRequest>(json);
  if (!in) return;
  // A block is cut once per local day it covers: one spanning centuries asks
  // for seconds of work and gigabytes of answer.
  std::erase_if(in->blocks, [](const Block& b) {
    using internal::ParseInstant;
    auto span = internal::Boundary([&] { return ParseInstant(b.end_utc) - ParseInstant(b.start_utc); });
    return span && *span > 400 * 86'400'000LL;
  });
  if (auto cuts = BlockBusyCuts(in->blocks, in->timezone)) Encoded(*cuts);
}

void PastCut(std::string_view json) {
  auto in = jsjson::Decode<NowPastCutRequest>(json);
  if (!in) return;
  in->horizon_days = std::min<int64_t>(in->horizon_days, 366);
  if (auto cuts = NowPastCut(in->timezone, in->horizon_start, in->horizon_days, in->now_ms)) Encoded(*cuts);
}

void Local(std::string_view json) {
  auto in = jsjson::Decode<LocalRequest>(json);
  if (!in) return;
  auto day = LocalDay(in->instant, in->timezone);
  auto minutes = LocalMinutes(in->instant, in->timezone);
  // Both read the same instant in the same zone: they fail together.
  if (day.has_value() != minutes.has_value()) std::abort();
  if (day) Encoded(LocalResult{*day, *minutes});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view json(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: Conflicts(json); break;
    case 1: FindPlanConflicts(json); break;
    case 2: Reschedule(json); break;
    case 3: BusyCuts(json); break;
    case 4: PastCut(json); break;
    case 5: Local(json); break;
  }
  return 0;
}
