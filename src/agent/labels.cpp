/*
 * Turns weekday numbers, category keys and period keys into Chinese display labels. Weekdays run
 * from 0 for Sunday to 6 for Saturday, matching the order of the weekday table. Keys are found by
 * a linear scan of small fixed tables. An unknown key or an out-of-range weekday yields an empty
 * view, and callers can fall back from that to the raw value.
 */
#include "agent/internal/labels.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tarvo::agent {
namespace {

using Pair = std::pair<std::string_view, std::string_view>;

constexpr std::array<std::string_view, 7> kWeekdays = {"周日", "周一", "周二", "周三", "周四", "周五", "周六"};
constexpr std::array<Pair, 8> kCategories = {{{"study", "学习"},
                                              {"fitness", "健身"},
                                              {"reading", "阅读"},
                                              {"work", "工作"},
                                              {"life", "生活"},
                                              {"creative", "创造"},
                                              {"rest", "休息"},
                                              {"other", "其他"}}};
constexpr std::array<Pair, 4> kPeriods = {
    {{"morning", "早晨"}, {"afternoon", "下午"}, {"evening", "傍晚"}, {"night", "夜间"}}};

template <size_t N>
std::string_view lookup(const std::array<Pair, N>& table, std::string_view key) {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return {};
}

// Monday first, Sunday last.
int64_t mondayFirst(int64_t w) { return (w % 7 + 6) % 7; }

}  // namespace

std::string_view weekdayName(int64_t weekday) {
  return weekday >= 0 && weekday <= 6 ? kWeekdays[static_cast<size_t>(weekday)] : std::string_view();
}

std::string_view categoryLabel(std::string_view category) { return lookup(kCategories, category); }
std::string_view periodLabel(std::string_view period) { return lookup(kPeriods, period); }

// The vector is taken by value, so the sort reorders only this copy and never the caller's list.
std::string weekdaysText(std::vector<int64_t> weekdays) {
  std::stable_sort(weekdays.begin(), weekdays.end(),
                   [](int64_t a, int64_t b) { return mondayFirst(a) < mondayFirst(b); });
  // After the Monday-first sort, {0,6} becomes {6,0}, so Saturday followed by Sunday reads as the
  // weekend. Any seven entries read as every day. Other sets are joined in Monday-first order, for
  // example {3,1} gives Monday then Wednesday.
  if (weekdays == std::vector<int64_t>{6, 0}) return "周末";
  if (weekdays == std::vector<int64_t>{1, 2, 3, 4, 5}) return "工作日";
  if (weekdays.size() == 7) return "每天";
  std::string out;
  for (int64_t w : weekdays) {
    if (!out.empty()) out += "、";
    out += weekdayName(w);
  }
  return out;
}

}  // namespace tarvo::agent
