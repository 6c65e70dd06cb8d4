/*
 * Turns blocks into busy_window constraints in local minutes of the day, one for each local day a
 * block touches, and builds the window for the elapsed part of today. ForEachCut splits a block by
 * day within an optional window of days. BusyCuts wraps each piece as a user constraint. NowPast
 * rounds the current time up to five minutes. LinkedExempt tells whether either of two blocks
 * lists the other as parallel.
 */
#include "engine/internal/busy.h"

#include <fmt/format.h>

#include <algorithm>

#include "engine/internal/time.h"

namespace tarvo::engine::internal {
namespace {

constexpr int64_t kDayMs = 86'400'000;

Constraint BusyWindow(std::string id, std::string date, int64_t from, int64_t to, std::string label) {
  Constraint c;
  c.id = std::move(id);
  c.payload.type = "busy_window";
  c.payload.date = std::move(date);
  c.payload.start = FormatClock(from);
  c.payload.end = FormatClock(to);
  c.payload.label = std::move(label);
  c.source = "user";
  c.enabled = true;
  return c;
}

absl::CivilDay Civil(const WallParts& w) { return absl::CivilDay(w.year, w.month, w.day); }

}  // namespace

void ForEachCut(const Block& b, const absl::TimeZone& zone, const std::optional<DayWindow>& within,
                const std::function<void(const Cut&)>& f) {
  const WallParts ws = Wall(ParseInstant(b.start_utc), zone);
  const WallParts we = Wall(ParseInstant(b.end_utc), zone);
  const std::string S = FormatDay(ws), E = FormatDay(we);
  // Minutes of the day; seconds are dropped.
  const int64_t s = ws.hour * 60 + ws.minute, e = we.hour * 60 + we.minute;

  auto cut = [&](const WallParts& w, const std::string& day, int64_t from, int64_t to) {
    if (from >= to) return;
    if (within && (Civil(w) < within->first || Civil(w) > within->last)) return;
    f(Cut{&b, day, from, to});
  };

  // A block marked unavailable on its start day takes that whole day, 0 to 1440.
  if (b.unavailable_date == S) {
    cut(ws, S, 0, 1440);
    if (S == E) return;
  }
  if (S == E) {
    cut(ws, S, s, e);
    return;
  }
  if (b.unavailable_date != S) cut(ws, S, s, 1440);
  const int64_t noon_s = UTCMsAt(CivilDay{ws.year, ws.month, ws.day}, 720, zone);
  const int64_t noon_e = UTCMsAt(CivilDay{we.year, we.month, we.day}, 720, zone);
  // Steps from noon land one calendar day apart; with a window, start a
  // little before its first day instead of walking a long block from its
  // beginning.
  int64_t k = 1;
  // A window that starts ten days after the block's start day gives k = 8.
  if (within) k = std::max<int64_t>(1, (within->first - Civil(ws)) - 2);
  for (int64_t at = noon_s + k * kDayMs; at < noon_e; at += kDayMs) {
    const WallParts w = Wall(at, zone);
    if (within && Civil(w) > within->last) break;
    cut(w, FormatDay(w), 0, 1440);
  }
  // A block ending at local midnight gives e = 0, an empty piece that cut drops. For example,
  // 22:00 on day D to 02:00 the next day gives D 1320 to 1440 and D+1 0 to 120.
  cut(we, E, 0, e);
}

std::vector<Constraint> BusyCuts(const std::vector<Block>& blocks, const absl::TimeZone& zone) {
  std::vector<Constraint> out;
  for (const Block& b : blocks)
    ForEachCut(b, zone, std::nullopt, [&](const Cut& c) {
      out.push_back(
          BusyWindow(fmt::format("cut-{}-{}-{}", c.block->id, c.day, c.from), c.day, c.from, c.to, c.block->title));
    });
  return out;
}

std::optional<Constraint> NowPast(const absl::TimeZone& zone, const std::vector<std::string>& horizon_days,
                                  int64_t now_ms) {
  const absl::CivilSecond cs = absl::ToCivilSecond(absl::FromUnixMillis(now_ms), zone);
  const std::string today = FormatDay({cs.year(), cs.month(), cs.day(), 0, 0});
  if (std::find(horizon_days.begin(), horizon_days.end(), today) == horizon_days.end()) return std::nullopt;
  // The last term keeps the milliseconds non-negative for instants before the epoch.
  const int64_t since_midnight =
      ((cs.hour() * 60 + cs.minute()) * 60 + cs.second()) * 1000 + ((now_ms % 1000) + 1000) % 1000;
  // Rounds up to five minutes: 09:07:30 is 32,850,000 ms, which gives 110 steps, or 550 minutes.
  // Exactly midnight gives 0 and no window.
  const int64_t m = (since_midnight + 299'999) / 300'000 * 5;
  if (m <= 0) return std::nullopt;
  return BusyWindow("now-past", today, 0, m, "今天已过去的时间");
}

bool LinkedExempt(const Block& a, const Block& b) {
  // It is enough for either block to list the other; an empty or shared id never qualifies.
  if (a.id.empty() || b.id.empty() || a.id == b.id) return false;
  auto lists = [](const Block& x, const std::string& id) {
    return std::find(x.parallel_with.begin(), x.parallel_with.end(), id) != x.parallel_with.end();
  };
  return lists(a, b.id) || lists(b, a.id);
}

}  // namespace tarvo::engine::internal
