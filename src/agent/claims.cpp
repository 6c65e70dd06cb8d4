/*
 * Checks a plan's prose and schedule against the task definitions, the scheduled blocks and the
 * limits the user stated. checkClaims splits the prose into clauses and keeps firm clauses that
 * name exactly one task. It compares what each says about weekly count, session length, weekdays
 * and start clock with that task's definition and blocks. checkLimits and checkSlots hold the
 * schedule to the user's daily and per-session caps and named start times, and vagueTasks flags
 * tasks that merely restate the goal. The check functions return one problem as Chinese text for
 * the model, or an empty string; slotsLine and limitsLine phrase the limits for the prompt.
 */
#include "agent/internal/claims.h"

#include <absl/time/time.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "agent/internal/civil.h"
#include "agent/internal/labels.h"
#include "agent/internal/route.h"
#include "base/text.h"
#include "engine/calendar.h"

namespace tarvo::agent {

namespace {

using engine::Block;
using engine::TaskDef;

// A count or length this large is no real claim; the cap keeps the
// arithmetic on it in range.
constexpr int64_t kNumberCap = 999'999'999;

// Each pattern is compiled once into a heap object that is never freed, so the function-local
// references below stay valid until the program exits.
const RE2& Pattern(const char* text) { return *new RE2(text); }

const RE2& ClauseSeparators() {
  static const RE2& re = Pattern("[。！？\n，；]+");
  return re;
}
const RE2& HedgeWords() {
  static const RE2& re = Pattern("至少|最多|大约|左右|建议|可以|可能|例如|比如|如果|不是|不再|未安排");
  return re;
}
// A clause that moves, drops or reschedules particular sessions names the
// days and clocks of those sessions, not of the routine.
const RE2& ChangeWords() {
  static const RE2& re = Pattern("挪|移到|改到|换到|调到|提前到|推迟到|延后到|取消|删除|删掉");
  return re;
}
const RE2& WeeklyCountClaim() {
  // Group 1 is the count, in digits or Chinese numerals: "每周练习三次" captures "三".
  static const RE2& re = Pattern(
      R"((?:每周|每星期|一周)\s*(?:安排|进行|共|练习|学习|锻炼|训练|练|去|做|为|有|[:：]\s*)*(\d+|[零一二两三四五六七八九十]+)\s*次)");
  return re;
}
const RE2& SessionLengthClaim() {
  // Captures the number and its unit: "每次1小时半" gives "1" and "小时半".
  static const RE2& re = Pattern(R"((?:每天|每日|每次)\s*(\d+|[零一二两三四五六七八九十]+)\s*(小时半|小时|分钟|分))");
  return re;
}
const RE2& ClockClaim() {
  // Group 1 is the hour, group 2 the minute, group 3 an optional before/after word: "19:30以后"
  // gives 19, 30 and 以后.
  static const RE2& re = Pattern(R"(([01]?\d|2[0-3])[:：]([0-5]\d)\s*(之后|以后|后|之前|以前|前|起)?)");
  return re;
}
const RE2& WeekdayList() {
  // Group 1 is a particular-week prefix; group 2 is the day list, with days joined by list or
  // range marks, each optionally repeating 周/星期/礼拜; group 3 is a trailing word that makes the
  // match a count or a start.
  static const RE2& re = Pattern(
      R"((本|这|下|上)?(?:周|星期|礼拜)([一二三四五六日](?:\s*(?:[、,和及与或/]|到|至|[-~～—])?\s*(?:周|星期|礼拜)?[一二三四五六日])*)(次|天|开始|起)?)");
  return re;
}
const RE2& DayGroups() {
  static const RE2& re = Pattern("工作日|周末|双休日");
  return re;
}
// Any of these words in a clause, as in 周末休息 or 除周三, makes claimedWeekdays return no days at all.
const RE2& Negation() {
  static const RE2& re = Pattern("不|休息|除|避开|空出|跳过|以外");
  return re;
}

std::string_view View(const re2::StringPiece& p) { return {p.data(), p.size()}; }

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Cancelled and skipped blocks count toward no claim and no daily total.
bool Counts(const Block& b) { return b.status != "cancelled" && b.status != "skipped"; }

// from must be non-empty, because an empty one is found at pos again and again. The callers pass
// task titles, which are checked to be non-empty, and fixed words.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

// The pieces of text between matches of sep, without empty ones.
std::vector<std::string_view> Split(std::string_view text, const RE2& sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() && sep.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t at = static_cast<size_t>(m.data() - text.data());
    if (at > pos) out.push_back(text.substr(pos, at - pos));
    // Advancing by at least one byte keeps the loop moving even after a match of length zero.
    pos = at + std::max<size_t>(m.size(), 1);
  }
  if (pos < text.size()) out.push_back(text.substr(pos));
  return out;
}

// Where a block starts in the zone.
struct LocalStart {
  std::string day;
  int64_t weekday = 0;
  int64_t minute = 0;
};

// Returns nullopt when either zone lookup fails or the local day does not parse as a date.
std::optional<LocalStart> ReadStart(const Block& b, std::string_view zone) {
  auto day = engine::LocalDay(b.start_utc, zone);
  if (!day) return std::nullopt;
  auto date = ParseDate(*day);
  auto minute = engine::LocalMinutes(b.start_utc, zone);
  if (!date || !minute) return std::nullopt;
  return LocalStart{.day = std::move(*day), .weekday = WeekdayOf(*date), .minute = *minute};
}

// Monday first, Sunday last.
int64_t MondayFirst(int64_t w) { return (w + 6) % 7; }

// 日 = 0 (Sunday), 一 to 六 = 1 to 6; -1 for any other character.
int64_t DayOfChar(char32_t c) {
  static constexpr std::u32string_view kDays = U"日一二三四五六";
  const size_t d = kDays.find(c);
  return d == std::u32string_view::npos ? -1 : static_cast<int64_t>(d);
}

bool IsRangeMark(char32_t c) { return c == U'-' || c == U'~' || c == U'—' || c == U'到' || c == U'至' || c == U'～'; }

// The days of one weekday list ("一到三、五"), ranges spelled out.
void AddListedDays(std::string_view list, std::set<int64_t>& days) {
  // Example "一到周三、五": 一 adds 1 and 到 sets range. 周 is no day and leaves range set. 三 fills in 2
  // and adds 3, and 五 adds 5, giving {1, 2, 3, 5}.
  int64_t previous = -1;
  bool range = false;
  for (size_t i = 0; i < list.size();) {
    const Rune r = decode_rune(list, i);
    i += static_cast<size_t>(r.width);
    if (IsRangeMark(r.cp)) {
      range = true;
      continue;
    }
    const int64_t d = DayOfChar(r.cp);
    if (d < 0) continue;
    // Ranges follow Monday-first order, so 一到日 fills in 2 to 6. 五到一 runs backwards and adds only
    // its two ends, 5 and 1.
    if (range && previous >= 0 && MondayFirst(previous) < MondayFirst(d))
      for (int64_t k = MondayFirst(previous) + 1; k < MondayFirst(d); ++k) days.insert((k + 1) % 7);
    days.insert(d);
    previous = d;
    range = false;
  }
}

// The problems of one clause that names exactly one task, in check order.
class ClauseCheck {
 public:
  // Holds references to the task, blocks and starts, which must outlive it. blocks and starts are
  // parallel vectors, with one start per block.
  ClauseCheck(const TaskDef& def, std::string text, const std::vector<Block>& blocks,
              const std::vector<std::optional<LocalStart>>& starts)
      : def_(def), text_(std::move(text)), blocks_(blocks), starts_(starts) {}

  std::string WeeklyCount() const {
    // A daily task is held to 7 a week; a target of zero or below turns this check off.
    const int64_t target = def_.frequency.type == "daily" ? 7 : def_.frequency.count;
    std::string number;
    if (target <= 0 || !RE2::PartialMatch(text_, WeeklyCountClaim(), &number)) return "";
    // The claim's number is compared by value, so "三" and "3" both match a count of 3.
    if (chineseNumber(number) == target) return "";
    return fmt::format("「{}」正文声称每周 {} 次，任务定义为每周 {} 次。", def_.title, number, target);
  }

  std::string SessionLength() const {
    std::string number, unit;
    if (!RE2::PartialMatch(text_, SessionLengthClaim(), &number, &unit)) return "";
    int64_t minutes = chineseNumber(number);
    // Example: "1小时半" gives 1 × 60 + 30 = 90 minutes, and "45分" gives 45.
    if (unit.starts_with("小时")) minutes *= 60;
    if (unit == "小时半") minutes += 30;
    if (minutes == def_.duration_min) return "";
    return fmt::format("「{}」正文声称每次 {} 分钟，任务定义为 {} 分钟。", def_.title, minutes, def_.duration_min);
  }

  std::string Weekdays() const {
    if (RE2::PartialMatch(text_, ChangeWords())) return "";
    const std::vector<int64_t> claimed = claimedWeekdays(text_);
    if (claimed.empty()) return "";
    // claimed comes from a std::set, so it is sorted as binary_search needs. The first counting
    // block that falls off the claimed days is reported.
    for (const LocalStart* s : TaskStarts())
      if (!std::binary_search(claimed.begin(), claimed.end(), s->weekday))
        return fmt::format("「{}」正文声称只在{}，预排却落在 {}（{}）。用户点名的星期要写进任务的 weekdays 字段。",
                           def_.title, weekdaysText(claimed), s->day, weekdayName(s->weekday));
    return "";
  }

  std::string Clock() const {
    static constexpr std::string_view kOneDay[] = {"月", "日", "号", "今", "明", "昨"};
    if (RE2::PartialMatch(text_, ChangeWords())) return "";
    re2::StringPiece m[4];
    const std::string_view text = text_;
    if (!ClockClaim().Match(text, 0, text.size(), RE2::UNANCHORED, m, 4)) return "";
    const size_t after = static_cast<size_t>(m[0].data() - text.data()) + m[0].size();
    // Exactly one clock may appear; a second one after the first match means the clause is not
    // checked.
    if (ClockClaim().Match(text, after, text.size(), RE2::UNANCHORED, nullptr, 0)) return "";
    // Words of a single date (月, 日, 号, 今, 明, 昨) mark a one-off time rather than the routine, so
    // such clauses are skipped.
    for (std::string_view c : kOneDay)
      if (Contains(text, c)) return "";
    const int64_t claimed = chineseNumber(View(m[1])) * 60 + chineseNumber(View(m[2]));
    const std::string_view suffix = View(m[3]);
    // 后 covers 后, 之后 and 以后, and 前 covers the three before-words; 起 counts as at or after. Example
    // "19:00以后" claims 1140: a block at 19:30 (1170) passes, and one at 18:20 (1100) is reported.
    const bool at_or_after = Contains(suffix, "后") || suffix == "起";
    const bool at_or_before = Contains(suffix, "前");
    for (const LocalStart* s : TaskStarts()) {
      const int64_t minute = s->minute;
      if (minute == claimed || (at_or_after && minute >= claimed) || (at_or_before && minute <= claimed)) continue;
      return fmt::format("「{}」正文声称 {}，预排起始为 {:02d}:{:02d}。", def_.title, trim_space(View(m[0])),
                         minute / 60, minute % 60);
    }
    return "";
  }

 private:
  // The readable starts of the task's counting blocks, in block order.
  std::vector<const LocalStart*> TaskStarts() const {
    std::vector<const LocalStart*> out;
    for (size_t i = 0; i < blocks_.size(); ++i)
      if (blocks_[i].task_key == def_.key && Counts(blocks_[i]) && starts_[i]) out.push_back(&*starts_[i]);
    return out;
  }

  const TaskDef& def_;
  std::string text_;
  const std::vector<Block>& blocks_;
  const std::vector<std::optional<LocalStart>>& starts_;
};

std::string SlotLabel(const timeSlot& s) {
  return std::string(s.weekday ? weekdayName(*s.weekday) : std::string_view(s.date)) + " " + s.start;
}

std::string JoinLabels(const std::vector<timeSlot>& slots) {
  std::string out;
  for (const timeSlot& s : slots) {
    if (!out.empty()) out += "、";
    out += SlotLabel(s);
  }
  return out;
}

}  // namespace

std::string checkClaims(std::string_view prose, const std::vector<TaskDef>& defs, const std::vector<Block>& blocks,
                        std::string_view zone) {
  // Read once, on the first clause that needs them.
  std::vector<std::optional<LocalStart>> starts;
  for (std::string_view clause : Split(prose, ClauseSeparators())) {
    if (RE2::PartialMatch(clause, HedgeWords()) || trim_space(clause).ends_with("吗")) continue;
    const TaskDef* named = nullptr;
    int count = 0;
    for (const TaskDef& def : defs)
      if (!def.title.empty() && Contains(clause, def.title)) {
        named = &def;
        ++count;
      }
    // A clause naming no task or several tasks cannot be tied to one definition and is skipped. A
    // title that contains another task's title makes both count.
    if (count != 1) continue;
    if (starts.empty())
      for (const Block& b : blocks) starts.push_back(ReadStart(b, zone));
    // The title becomes a space so that numbers, clocks or weekday characters inside it are not
    // read as claims.
    const ClauseCheck check(*named, ReplaceAll(clause, named->title, " "), blocks, starts);
    // The checks run in this order, and the first problem ends the scan, so at most one problem
    // comes back for all the prose.
    for (auto step :
         {&ClauseCheck::WeeklyCount, &ClauseCheck::SessionLength, &ClauseCheck::Weekdays, &ClauseCheck::Clock})
      if (std::string problem = (check.*step)(); !problem.empty()) return problem;
  }
  return "";
}

std::vector<int64_t> claimedWeekdays(std::string_view clause) {
  // A negated clause claims no routine days, even if it also lists some.
  if (RE2::PartialMatch(clause, Negation())) return {};
  std::set<int64_t> days;
  re2::StringPiece m[4];
  for (size_t pos = 0; pos < clause.size() && DayGroups().Match(clause, pos, clause.size(), RE2::UNANCHORED, m, 1);
       pos = static_cast<size_t>(m[0].data() - clause.data()) + m[0].size()) {
    // 工作日 adds Monday to Friday (1 to 5); 周末 and 双休日 add Saturday and Sunday (6 and 0).
    if (View(m[0]) == "工作日")
      days.insert({1, 2, 3, 4, 5});
    else
      days.insert({6, 0});
  }
  for (size_t pos = 0; pos < clause.size() && WeekdayList().Match(clause, pos, clause.size(), RE2::UNANCHORED, m, 4);
       pos = static_cast<size_t>(m[0].data() - clause.data()) + m[0].size()) {
    // A particular week (本周三) or a count (周三次 of 每周三次) is no routine.
    if (!m[1].empty() || !m[3].empty()) continue;
    AddListedDays(View(m[2]), days);
  }
  return {days.begin(), days.end()};
}

int64_t chineseNumber(std::string_view text) {
  // ASCII digits go through from_chars; an overflow or a value above kNumberCap gives the cap.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    int64_t n = 0;
    auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
    return err == std::errc() && n <= kNumberCap ? n : kNumberCap;
  }
  int64_t sum = 0, digit = 0;
  for (size_t i = 0; i < text.size();) {
    const Rune r = decode_rune(text, i);
    i += static_cast<size_t>(r.width);
    static constexpr std::u32string_view kDigits = U"零一二三四五六七八九";
    if (const size_t d = kDigits.find(r.cp); d != std::u32string_view::npos)
      digit = static_cast<int64_t>(d);
    else if (r.cp == U'两')
      digit = 2;
    else if (r.cp == U'十') {
      // A bare 十 counts as ten: "十二" is 10 + 2 = 12 and "二十五" is 20 + 5 = 25. Empty text and
      // unknown characters add nothing.
      sum += std::max<int64_t>(digit, 1) * 10;
      digit = 0;
    }
  }
  return std::min(sum + digit, kNumberCap);
}

std::string goalCore(std::string_view text) {
  static constexpr std::string_view kGoalWords[] = {"计划", "方案", "安排", "日程", "规划", "表", "我的", " "};
  // Example: "我的 跑步计划" loses 计划, then 我的, then the space, leaving "跑步".
  std::string out(trim_space(text));
  for (std::string_view w : kGoalWords) out = ReplaceAll(out, w, "");
  return out;
}

std::string vagueTasks(std::optional<std::string_view> title, const std::vector<TaskDef>& defs) {
  if (!title) return "";
  const std::string core = goalCore(*title);
  if (core.empty()) return "";
  std::string names;
  for (const TaskDef& def : defs) {
    // A task is flagged when its title reduces to the plan title's core, it runs 40 minutes or
    // more, and it has no notes.
    if (goalCore(def.title) != core || def.duration_min < 40 || !trim_space(def.notes).empty()) continue;
    if (!names.empty()) names += "、";
    names += "「" + def.title + "」";
  }
  if (names.empty()) return "";
  return "任务" + names +
         "就是目标本身，不可执行：想清楚这个目标具体由哪些内容构成，"
         "拆成拿起来就能做、有量、有完成标准的任务（一次连续做的事算一个任务，步骤和量写进 notes 编号清单）。";
}

int64_t durationMinutes(const Block& block) {
  absl::Time start, end;
  std::string err;
  // Times that do not parse give 0. The result truncates to whole minutes and is negative when end
  // precedes start.
  if (!absl::ParseTime(absl::RFC3339_full, block.start_utc, &start, &err) ||
      !absl::ParseTime(absl::RFC3339_full, block.end_utc, &end, &err))
    return 0;
  // absl also reads the words "infinite-future" and "infinite-past".
  for (absl::Time t : {start, end})
    if (t == absl::InfiniteFuture() || t == absl::InfinitePast()) return 0;
  return absl::ToInt64Minutes(end - start);
}

std::string checkLimits(std::optional<int64_t> daily, std::optional<int64_t> session,
                        const std::vector<engine::ConstraintPayload>& payloads, const std::vector<TaskDef>& defs,
                        const std::vector<Block>& blocks, std::string_view zone) {
  if (daily) {
    const int64_t limit = *daily;
    // Any daily_cap above the user's limit is reported before the schedule itself is summed.
    for (const engine::ConstraintPayload& p : payloads)
      if (p.type == "daily_cap" && p.max_minutes > limit)
        return fmt::format(
            "用户说每天最多 {} 分钟，但方案的每日上限（daily_cap）写成了 {} 分钟。把上限改成不超过 {}；"
            "排不下就输出取舍问题卡，说明每天差多少、可以放宽哪一项，让用户选。",
            limit, p.max_minutes, limit);
    std::map<std::string, int64_t> per_day;
    for (const Block& b : blocks) {
      // Only counting blocks tied to a task add to a day; a block whose local day cannot be found
      // adds nothing.
      if (b.task_key.empty() || !Counts(b)) continue;
      if (auto day = engine::LocalDay(b.start_utc, zone)) per_day[*day] += durationMinutes(b);
    }
    const auto over = [limit](const auto& entry) { return entry.second > limit; };
    // std::map orders days by their text, so the first over-limit day reported has the smallest
    // key, and count_if gives how many days exceed the limit.
    if (auto first = std::find_if(per_day.begin(), per_day.end(), over); first != per_day.end())
      return fmt::format(
          "用户说每天最多 {} 分钟，但按方案排出来 {} 共 {} 分钟（超出 {} 分钟，共 {} 天超限）。"
          "加一条 daily_cap（max_minutes ≤ "
          "{}）或减少同一天叠加的任务；排不下就输出取舍问题卡说明差多少，不要自行放宽。",
          limit, first->first, first->second, first->second - limit,
          std::count_if(per_day.begin(), per_day.end(), over), limit);
  }
  if (session) {
    const int64_t limit = *session;
    // A task longer than the cap passes when it is splittable, but the block check below still
    // reports any single block over the cap, whatever its status.
    for (const TaskDef& def : defs)
      if (def.duration_min > limit && !def.splittable)
        return fmt::format(
            "用户说单次最多 {} 分钟，但任务「{}」一次 {} 分钟且不可拆分。把它拆成可拆分（splittable）或缩短到 {} "
            "分钟以内。",
            limit, def.title, def.duration_min, limit);
    for (const Block& b : blocks)
      if (!b.task_key.empty())
        if (const int64_t minutes = durationMinutes(b); minutes > limit)
          return fmt::format("用户说单次最多 {} 分钟，但「{}」排了一整块 {} 分钟。拆开或缩短。", limit, b.title,
                             minutes);
  }
  return "";
}

bool slotMet(std::optional<int64_t> weekday, std::string_view date, std::string_view start,
             const std::vector<Block>& blocks, std::string_view zone) {
  int64_t clock = 0;
  // start must be "HH:MM"; "19:30" becomes 19 × 60 + 30 = 1170.
  if (start.size() != 5 || start[2] != ':' ||
      std::from_chars(start.data(), start.data() + 2, clock).ptr != start.data() + 2)
    return false;
  int64_t minutes = 0;
  if (std::from_chars(start.data() + 3, start.data() + 5, minutes).ptr != start.data() + 5) return false;
  clock = clock * 60 + minutes;
  for (const Block& b : blocks) {
    const std::optional<LocalStart> s = ReadStart(b, zone);
    if (!s || s->minute != clock) continue;
    // A date, when given, must match the block's local day. Otherwise the weekday (Sunday = 0)
    // must match, and with neither, any day at that clock will do. Every block counts, whatever
    // its status or task.
    if (!date.empty() ? s->day == date : !weekday || s->weekday == *weekday) return true;
  }
  return false;
}

std::string checkSlots(const std::vector<timeSlot>& slots, const std::vector<Block>& blocks, std::string_view zone) {
  std::vector<timeSlot> unmet;
  for (const timeSlot& s : slots)
    if (!slotMet(s.weekday, s.date, s.start, blocks, zone)) unmet.push_back(s);
  if (unmet.empty()) return "";
  return "用户要求在「" + JoinLabels(unmet) +
         "」开始安排，但按方案排出来没有任何一块落在这些时间上。"
         "用户点名的钟点必须写进字段：每周固定的用 fixed_block（weekday + start/end）或 weekdays + preferred_period "
         "约束的 "
         "start/end；"
         "某一天做的一次性任务把 earliest_start 和 deadline 都写成那天（只写 deadline 只是上限，引擎会尽早排），"
         "再加同名 fixed_block（date + start/end）。时长与用户所说一致。";
}

std::string slotsLine(const std::vector<timeSlot>& slots) {
  if (slots.empty()) return "";
  return "【用户点名的安排时间】" + JoinLabels(slots) + "：方案排出来必须有时间块从这些时间开始（系统会核对）。";
}

std::string limitsLine(std::optional<int64_t> daily, std::optional<int64_t> session) {
  if (!daily && !session) return "";
  std::string parts;
  if (daily) parts = fmt::format("每天总投入不超过 {} 分钟", *daily);
  // With both limits, the parts are joined by a Chinese comma; with only the session limit, it
  // stands alone.
  if (session) parts += fmt::format("{}单次连续不超过 {} 分钟", daily ? "，" : "", *session);
  return "【用户的硬上限（系统会逐日核对）】" + parts +
         "。daily_cap 不得高于这个数；任务排不下时用取舍问题卡说明每天差多少分钟、可以放宽哪一项，由用户决定，"
         "不要自行调高上限或降低要求。正文承诺的「某天不叠加任务」等也必须与最终排程一致。";
}

}  // namespace tarvo::agent
