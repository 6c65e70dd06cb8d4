// Plan records described as the prompt's Chinese lines: blocks, tasks,
// constraints, other plans and the conversation notes.
#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "agent/internal/labels.h"
#include "agent/internal/prompt.h"
#include "base/text.h"
#include "engine/calendar.h"

namespace tarvo::agent {
namespace {

constexpr size_t kMaxWindows = 8;
constexpr size_t kMaxOtherTasks = 8;
constexpr size_t kOtherNoteLimit = 40;

// A category or period shown by its label; an unknown value as it is.
std::string_view LabelOr(std::string_view label, std::string_view value) { return label.empty() ? value : label; }

std::string DayLabel(const engine::ConstraintPayload& p) {
  // A specific date takes precedence over a weekday. Without either, only the "每" prefix remains.
  if (!p.date.empty()) return p.date;
  return fmt::format("每{}", p.weekday ? weekdayName(*p.weekday) : std::string_view());
}

// Keeps the given order and duplicates, unlike weekdaysText, which sorts and collapses common
// sets.
std::string WeekdayNames(const std::vector<int64_t>& weekdays) {
  std::string out;
  for (int64_t w : weekdays) {
    if (!out.empty()) out += "、";
    out += weekdayName(w);
  }
  return out;
}

std::string MutexSide(const engine::MutexSubjects& s, size_t i) {
  if (i >= s.values.size()) return {};
  // Task subjects are shown as their raw keys. Any other kind is treated as a category and
  // labelled. A missing side gives an empty string.
  if (s.kind == "task") return s.values[i];
  return std::string(LabelOr(categoryLabel(s.values[i]), s.values[i]));
}

const std::string_view kOtherPlansHeader =
    "【共享日历中的其他计划】按 id 修改其中的块；新建块或改计划元数据要带该计划的 plan id（不提供其他计划的任务与约束上下文）：";
const std::string_view kOtherPlansByDay =
    "以上其他计划的块按天列出：不同日期的时段可能不同，不要概括成「每天同一时段」；描述现状时以列表里的日期和时间为准。";
const std::string_view kOtherPlansHowTo[] = {
    "- 改其他计划里的块：用 move_block / update_block / remove_block，id 逐字取自上面列出的块。",
    "- 在其他计划里新建块：用 add_block，并带上该计划的 plan_id。",
    "- 改其他计划的标题、开始日、跨度或时区：只有用户明确要求时才用 update_plan，并带上该计划的 plan_id。",
    "- 其他计划的任务定义已经存在，不要在当前计划里重复创建同样的任务。",
    "- 其他计划的已有时段只有在用户要求时才用 update_constraint / remove_constraint 修改。",
    "- 用户谈起自己的作息（几点起床、几点下班、哪些时间有空）时，是要更新当前计划的 active_window，或给当前计划添加 "
    "preferred_period 约束。",
};

}  // namespace

// Works on a copy. Start instants are compared as text, and blocks with equal starts keep their
// input order.
std::vector<engine::Block> sortedBlocks(const std::vector<engine::Block>& blocks) {
  std::vector<engine::Block> out = blocks;
  std::stable_sort(out.begin(), out.end(),
                   [](const engine::Block& a, const engine::Block& b) { return a.start_utc < b.start_utc; });
  return out;
}

std::string blockLine(std::string_view zone, size_t note_limit, const engine::Block& b) {
  const auto [day, start] = dateClock(b.start_utc, zone);
  // Only the clock of the end instant is shown, so a block that ends on a later local day shows no
  // end date.
  const std::string end = dateClock(b.end_utc, zone).second;
  std::string line = fmt::format("- {}｜{}｜{} {}–{}", b.id, b.title, day, start, end);
  if (!b.parallel_with.empty()) line += fmt::format("｜与 {} 同时进行", absl::StrJoin(b.parallel_with, ","));
  if (!b.notes.empty()) line += "｜备注：" + clip(b.notes, note_limit);
  return line;
}

std::string taskSummary(const engine::TaskDef& t) {
  const std::string& type = t.frequency.type;
  std::string freq = type == "once"       ? std::string("一次性")
                     : type == "daily"    ? std::string("每天")
                     : type == "per_week" ? fmt::format("每周 {} 次", t.frequency.count)
                                          : type;
  if (!t.weekdays.empty()) {
    const std::string days = weekdaysText(t.weekdays);
    // Pinned weekdays replace the frequency text unless they are optional choices. For example,
    // per_week 2 on {1,3,5} gives "每周 2 次（周一、周三、周五）", while per_week 3 on the same days gives
    // "每周一、周三、周五".
    const bool fewer = type == "per_week" && t.frequency.count < static_cast<int64_t>(t.weekdays.size());
    if (type == "once" || fewer)
      freq += "（" + days + "）";
    else if (days == "每天")
      freq = days;
    else if (days == "工作日" || days == "周末")
      freq = "每个" + days;
    else
      freq = "每" + days;
  }
  std::string out = fmt::format("{} · {} 分钟", freq, t.duration_min);
  if (t.splittable) out += " · 可拆分";
  return out;
}

std::string constraintText(const engine::ConstraintPayload& p) {
  const std::string& type = p.type;
  if (type == "busy_window") {
    const std::string label = p.label && !p.label->empty() ? "（" + *p.label + "）" : "";
    return fmt::format("{} {}–{} 忙碌{}", DayLabel(p), p.start, p.end, label);
  }
  if (type == "fixed_block") return fmt::format("{} {}–{} 固定「{}」", DayLabel(p), p.start, p.end, p.title);
  if (type == "active_window") {
    const std::string days = p.weekdays.empty() ? "，每天" : "（" + WeekdayNames(p.weekdays) + "）";
    return fmt::format("可安排时段 {}–{}{}", p.start, p.end, days);
  }
  if (type == "preferred_period") {
    std::string out = p.task_key.empty() ? std::string(LabelOr(categoryLabel(p.category), p.category)) : p.task_key;
    out += " 偏好";
    out += LabelOr(periodLabel(p.period), p.period);
    if (!p.start.empty() || !p.end.empty())
      out += fmt::format("（{}–{}）", p.start.empty() ? "…" : p.start, p.end.empty() ? "…" : p.end);
    return out;
  }
  if (type == "daily_cap") {
    // Minutes are rounded to one decimal place of hours. For example, 90 gives 1.5 and 100 gives
    // 1.7.
    const double hours = std::round(static_cast<double>(p.max_minutes) / 60.0 * 10.0) / 10.0;
    return fmt::format("{}每天不超过 {} 小时", LabelOr(categoryLabel(p.category), p.category), hours);
  }
  if (type == "buffer") return fmt::format("任务之间至少间隔 {} 分钟", p.minutes);
  if (type == "deadline") return fmt::format("{} {}（截止）", p.date, p.labelOr(""));
  if (type == "mutex") {
    // A mutex without subjects shows both sides as empty instead of failing.
    const engine::MutexSubjects s = p.subjects.value_or(engine::MutexSubjects{});
    return fmt::format("{} 与 {} {}（{}）", MutexSide(s, 0), MutexSide(s, 1),
                       p.mode == "no_same_day" ? "不在同一天" : "不连续安排", p.strength == "hard" ? "硬性" : "软性");
  }
  // An unknown constraint type gives an empty string. The line is still emitted, with only its id
  // prefix.
  return {};
}

// Only enabled busy, active and fixed windows count, and only the first eight of them.
// relatedPlans also uses this to decide whether a plan has anything left to show.
std::vector<std::string> windows(const std::vector<engine::Constraint>& constraints) {
  std::vector<std::string> out;
  for (const engine::Constraint& c : constraints) {
    if (out.size() == kMaxWindows) break;
    const std::string& type = c.payload.type;
    if (!c.enabled || (type != "busy_window" && type != "active_window" && type != "fixed_block")) continue;
    out.push_back(c.id + "｜" + constraintText(c.payload));
  }
  return out;
}

void appendOtherPlans(std::vector<std::string>& lines, const std::vector<engine::PlanState>& plans,
                      std::string_view zone, bool with_instructions) {
  // With no plans, nothing is added, not even the by-day reminder.
  if (plans.empty()) return;
  if (with_instructions) lines.emplace_back(kOtherPlansHeader);
  for (const engine::PlanState& s : plans) {
    const engine::Plan& p = s.plan;
    lines.push_back(fmt::format("- 计划「{}」（plan id {}，开始日 {}，跨度 {} 天，时区 {}）", p.title, p.id,
                                p.horizon_start, p.horizon_days, p.timezone));
    if (!s.task_defs.empty()) {
      std::vector<std::string> tasks;
      for (size_t i = 0; i < s.task_defs.size() && i < kMaxOtherTasks; ++i) {
        const engine::TaskDef& t = s.task_defs[i];
        tasks.push_back(fmt::format("{}｜{}（{}）", t.key, t.title, taskSummary(t)));
      }
      lines.push_back("  - 任务：" + absl::StrJoin(tasks, "；"));
      if (s.task_defs.size() > kMaxOtherTasks)
        lines.push_back(fmt::format("  - …共 {} 个任务定义，仅列前 {} 个", s.task_defs.size(), kMaxOtherTasks));
    }
    if (std::vector<std::string> w = windows(s.constraints); !w.empty()) lines.push_back("  - 已有时段：" + absl::StrJoin(w, "；"));
    std::string last_day;
    bool first = true;
    // A day heading is added before the first block and again whenever the local start date
    // changes, so blocks are grouped by day in time order.
    for (const engine::Block& b : sortedBlocks(s.blocks)) {
      std::string day = dateClock(b.start_utc, zone).first;
      if (first || day != last_day) lines.push_back("  " + day + "：");
      first = false;
      last_day = std::move(day);
      lines.push_back("  " + blockLine(zone, kOtherNoteLimit, b));
    }
  }
  lines.emplace_back(kOtherPlansByDay);
  // The editing instructions go only with the current-plan variant. The draft-state listing omits
  // them.
  if (with_instructions)
    for (std::string_view l : kOtherPlansHowTo) lines.emplace_back(l);
}

std::string notesBlock(const std::optional<convNotes>& notes) {
  if (!notes) return {};
  const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
      {"已确认", &notes->confirmed}, {"已否决", &notes->rejected}, {"待定", &notes->open}, {"用户偏好与情况", &notes->prefs}};
  std::vector<std::string> lines;
  // The four lists appear in a fixed order, and empty lists are skipped. If all are empty, the
  // result is an empty string, which the caller leaves out.
  for (const auto& [label, items] : lists)
    if (!items->empty()) lines.push_back(fmt::format("{}：{}", label, absl::StrJoin(*items, "；")));
  if (lines.empty()) return {};
  return "【讨论要点】本次对话已经定下来的内容，必须遵守，不要重复询问已确认的项：\n" + absl::StrJoin(lines, "\n");
}

}  // namespace tarvo::agent
