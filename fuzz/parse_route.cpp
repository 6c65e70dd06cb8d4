// Any router answer either fails into the empty route or gives a cleaned
// route: a known intent, at most 3 missing items of at most 40 UTF-16 units,
// at most 7 slots each with a valid start and exactly one of a valid date
// and a weekday 0–6, limits within their ranges, and notes lists of at most
// 10 items of at most 60 units; no list holds an empty or repeated item.
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/internal/route.h"
#include "base/text.h"

namespace agent = tarvo::agent;

namespace {

void CheckList(const std::vector<std::string>& list, size_t items, size_t units) {
  if (list.size() > items) std::abort();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].empty() || tarvo::utf16_length(list[i]) > units) std::abort();
    if (std::find(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(i), list[i]) !=
        list.begin() + static_cast<std::ptrdiff_t>(i))
      std::abort();
  }
}

void CheckRange(const std::optional<int64_t>& v, int64_t lo, int64_t hi) {
  if (v && (*v < lo || *v > hi)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  auto [r, ok] = agent::parseRoute(answer);
  if (!ok) {
    if (tarvo::jsjson::Marshal(r).value() != tarvo::jsjson::Marshal(agent::route{}).value()) std::abort();
    return 0;
  }
  static const std::vector<std::string> intents = {"chat", "answer", "new_plan", "edit_plan", "reply"};
  if (std::find(intents.begin(), intents.end(), r.Intent) == intents.end()) std::abort();
  CheckList(r.Missing, 3, 40);
  if (r.Slots.size() > 7) std::abort();
  static const RE2 clock(R"(([01]\d|2[0-3]):[0-5]\d)");
  for (const agent::timeSlot& s : r.Slots) {
    if (!RE2::FullMatch(s.start, clock)) std::abort();
    const bool dated = !s.date.empty();
    if (dated == s.weekday.has_value()) std::abort();
    if (dated && !agent::ParseDate(s.date)) std::abort();
    CheckRange(s.weekday, 0, 6);
  }
  CheckRange(r.Limits.daily_max_min, 15, 960);
  CheckRange(r.Limits.session_max_min, 10, 600);
  for (const auto* list : {&r.Notes.confirmed, &r.Notes.rejected, &r.Notes.open, &r.Notes.prefs})
    CheckList(*list, 10, 60);
  // What the router turn hands on reads back as the same verdict.
  auto [again, again_ok] = agent::parseRoute(tarvo::jsjson::Marshal(r).value());
  if (!again_ok || again.Intent != r.Intent || again.Slots.size() != r.Slots.size() ||
      again.Limits.daily_max_min != r.Limits.daily_max_min || again.Limits.session_max_min != r.Limits.session_max_min)
    std::abort();
  return 0;
}
