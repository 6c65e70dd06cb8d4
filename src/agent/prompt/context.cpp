// The request normalised for a turn, and the user message built from it.
#include <absl/strings/str_join.h>
#include <absl/time/civil_time.h>
#include <absl/time/time.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "agent/internal/civil.h"
#include "agent/internal/labels.h"
#include "agent/internal/prompt.h"
#include "base/text.h"
#include "engine/calendar.h"

namespace tarvo::agent {
namespace {

// The limit is measured in UTF-16 units, as counted by utf16_length, when a zone name is checked.
constexpr size_t kMaxZoneUnits = 64;
// The kMax limits below trim the request or the listed items so that the prompt stays bounded.
constexpr size_t kMaxPlans = 6;
constexpr size_t kMaxRelated = 3;
constexpr size_t kMaxShared = 60;
constexpr size_t kMaxHistory = 80;
constexpr size_t kMaxListedBlocks = 60;
constexpr size_t kMaxOverlaps = 6;
constexpr size_t kMaxHabitUnits = 2000;
constexpr size_t kTaskNoteLimit = 100;
constexpr size_t kCurrentNoteLimit = 60;
constexpr size_t kSharedNoteLimit = 40;
// Used when no plan horizon is known: shared blocks are taken from a 30-day window, and free time
// is listed for 28 days from today.
constexpr int64_t kWindowDaysWithoutPlan = 30;
constexpr int64_t kFreeDaysWithoutPlan = 28;

const std::string_view kNowRule = "。新安排只能从现在之后开始，不能把过去的时段当作可用空档。";
const std::string_view kFreeHeader = "【按日期的剩余时段（仅按已知占用估算07:00–23:00，不代表用户作息）】";
const std::string_view kFreeRule =
    "排程时保持用户要求的时长和频次，不要为了塞进空档而缩短或减少；逐日避开上面列出的已有占用；"
    "固定时间的安排与已有占用冲突时，用 question_card 问用户怎么处理。";
const std::string_view kRoutineUnknown =
    "【作息未知】还没有任何已知占用：不要默认朝九晚五的上班时间，也不要默认只有晚上有空；"
    "需要具体时段时先问清用户的时间偏好（哪几天、什么时段方便）。";
const std::string_view kUnavailableRule = "。这些日期整天不可用，不要在这些日期安排任何任务块。";
const std::string_view kHabitsHeader = "【用户自述的生活习惯（优先遵守）】";
const std::string_view kHabitsRule =
    "规划、追问与默认假设都要遵循这些习惯；与本轮消息冲突时以本轮为准，并在正文说明你采用的调整。";
const std::string_view kLearnedHeader = "【从日历统计到的习惯（仅参考，可能过时）】";
const std::string_view kSharedHeader = "【公共日历块（所有计划共享的忙时/固定日程）】带块 id，按 id 直接改：";
const std::string_view kSharedRule =
    "这些块不属于任何计划，但和任务块一样显示、一样修改：改时间用 move_block，改标题或备注用 update_block，"
    "取消某一天用 remove_block，id 逐字取自上面的列表；删除表示用户取消了那一天的安排。"
    "不要为它们创建计划，也不要编造 id。";
const std::string_view kOverlapHeader = "【共享日历：跨计划时间重叠】（来自用户的其他计划，仅供提醒，不要自行修改）";
const std::string_view kOverlapRule =
    "若与用户当前请求相关，用一句话提醒他们可能撞时间；合并由用户在日历上点「合并」完成，你不要输出修改其他计划的 patch。";
const std::string_view kScheduled = "当前计划已有排程；用户要求修改时输出 patch（按需重排）。";
const std::string_view kUnscheduled =
    "当前计划还没有排程（0 个时间块）：用户补充任务或约束时用 patch 的 add_task_def / add_constraint 添加，"
    "不要 reschedule，也不要输出 constraint_set；等用户在计划卡片上生成日程后再排程。";
const std::string_view kNoPlan =
    "当前对话还没有计划（草稿状态）；之前的 constraint_set 也尚未落库。用户对方案的修改请输出完整 constraint_set，不要输出 patch。";
const std::string_view kExistingPlansHeader = "【用户已有的计划（同一份共享日历）】这些安排已经存在，不要重复询问：";
const std::string_view kExistingPlansRule =
    "为新计划排时间时直接利用上面已知的忙碌与空闲时段，不要再问用户什么时候有空；提到已有计划时只引用上面列出的计划。";

// The days [start, start + days) of a plan's horizon; none when its start is not a date.
struct Span {
  absl::CivilDay start;
  absl::CivilDay end;
};
std::optional<Span> Horizon(const engine::Plan& p) {
  const std::optional<absl::CivilDay> start = ParseDate(p.horizon_start);
  if (!start) return std::nullopt;
  // A negative horizon_days is clamped to 0, which gives an empty span with start equal to end.
  return Span{*start, *start + std::max<int64_t>(p.horizon_days, 0)};
}

// Cancelled and skipped blocks take no time, so they are left out of busy time and overlap checks.
bool Counts(const engine::Block& b) { return b.status != "cancelled" && b.status != "skipped"; }

// The blocks that take time and whose instants the engine reads.
std::vector<engine::Block> Busy(const std::vector<engine::Block>& blocks) {
  std::vector<engine::Block> out;
  for (const engine::Block& b : blocks)
    if (Counts(b) && engine::LocalMinutes(b.start_utc, "UTC") && engine::LocalMinutes(b.end_utc, "UTC"))
      out.push_back(b);
  return out;
}

// The shared blocks whose local start day lies in [today, end of window).
std::vector<engine::Block> SharedInWindow(const ChatInput& in, std::string_view zone, absl::CivilDay today) {
  // With a current plan whose horizon reads, the window ends at that horizon's end but still
  // starts today. A horizon that ended on or before today therefore leaves no shared blocks.
  absl::CivilDay end = today + kWindowDaysWithoutPlan;
  if (in.plan)
    if (std::optional<Span> h = Horizon(in.plan->plan)) end = h->end;
  const std::string from = DateText(today), to = DateText(end);
  std::vector<engine::Block> out;
  for (const engine::Block& b : in.shared_blocks) {
    Result<std::string> day = engine::LocalDay(b.start_utc, zone);
    // Local days are compared as strings against the from and to texts. Blocks whose start does
    // not convert to a day are dropped.
    if (day && *day >= from && *day < to) out.push_back(b);
  }
  return out;
}

// The later (or earlier) of two instants that both parse.
std::string_view Pick(std::string_view a, std::string_view b, bool later) {
  // Compares the (date, clock) pairs from dateClock lexicographically. On a tie, "later" returns b
  // and "earlier" returns a.
  const bool a_first = dateClock(a, "UTC") <= dateClock(b, "UTC");
  return a_first == later ? b : a;
}

void AppendOverlaps(std::vector<std::string>& lines, const std::vector<engine::PlanConflict>& overlaps,
                    std::string_view zone) {
  if (overlaps.empty()) return;
  lines.emplace_back(kOverlapHeader);
  for (size_t i = 0; i < overlaps.size() && i < kMaxOverlaps; ++i) {
    const engine::PlanConflict& c = overlaps[i];
    const engine::Block& mine = *c.a.block;
    const engine::Block& other = *c.b.block;
    // The window shown is the intersection of the two blocks: the later of the two starts to the
    // earlier of the two ends.
    const auto [day, start] = dateClock(Pick(mine.start_utc, other.start_utc, true), zone);
    const std::string end = dateClock(Pick(mine.end_utc, other.end_utc, false), zone).second;
    // relatedPlans keeps only conflicts whose a side is the current plan, so a is always "mine"
    // and b the other plan, whose title is shown.
    lines.push_back(fmt::format("- {} {}–{}：当前「{}」×「{}」（{}），重叠 {} 分钟", day, start, end, mine.title,
                                other.title, c.b.planTitle, c.overlap_min));
  }
  // At most six overlaps are listed. For example, nine overlaps give six lines followed by "另有 3
  // 处".
  if (overlaps.size() > kMaxOverlaps) lines.push_back(fmt::format("- …另有 {} 处重叠", overlaps.size() - kMaxOverlaps));
  lines.emplace_back(kOverlapRule);
}

void AppendCurrentPlan(std::vector<std::string>& lines, const engine::PlanState& cur, const RelatedPlans& related,
                       std::string_view zone, Instant now) {
  const engine::Plan& p = cur.plan;
  // Block counts and the scheduled or unscheduled rule use all of the plan's blocks, including
  // cancelled ones, not only those in Busy.
  lines.push_back(fmt::format("当前计划「{}」（{}，已有时间块 {} 个），horizon_start={}，timezone={}。", p.title,
                              p.status == "active" ? "已确认" : "草稿", cur.blocks.size(), p.horizon_start,
                              p.timezone));
  if (std::string warn = timezoneMismatchLine(p.timezone, zone, now); !warn.empty()) lines.push_back(std::move(warn));
  for (std::string& l : holidayLines(p.horizon_start, p.horizon_days, zone)) lines.push_back(std::move(l));

  lines.emplace_back("任务（key 用于 patch，必须逐字使用）：");
  for (const engine::TaskDef& t : cur.task_defs) {
    std::string line = fmt::format("- {}｜{}（{}）", t.key, t.title, taskSummary(t));
    if (!t.notes.empty()) line += "｜备注：" + clip(t.notes, kTaskNoteLimit);
    lines.push_back(std::move(line));
  }
  lines.emplace_back("约束（id 用于 patch，必须逐字使用）：");
  for (const engine::Constraint& c : cur.constraints) lines.push_back("- " + c.id + "｜" + constraintText(c.payload));

  lines.push_back(fmt::format("时间块（id 用于 patch；时间已换算为用户时区 {}）：", zone));
  // Blocks are listed in the order the plan holds them, up to 60, with their notes clipped to 60.
  for (size_t i = 0; i < cur.blocks.size() && i < kMaxListedBlocks; ++i)
    lines.push_back(blockLine(zone, kCurrentNoteLimit, cur.blocks[i]));
  if (cur.blocks.size() > kMaxListedBlocks)
    lines.push_back(fmt::format("- …共 {} 个时间块，仅列前 {} 个", cur.blocks.size(), kMaxListedBlocks));

  appendOtherPlans(lines, related.plans, zone, true);
  AppendOverlaps(lines, related.overlaps, zone);
  // Placed last in the plan section, so the rule on patch versus no-reschedule follows the lists
  // it refers to.
  lines.emplace_back(cur.blocks.empty() ? kUnscheduled : kScheduled);
}

}  // namespace

std::string normalizeInput(ChatInput& in, Instant now) {
  // The request zone wins over the plan's zone. A name is used only if it is non-empty, at most 64
  // UTF-16 units long and loadable, and otherwise kDefaultZone is used.
  std::string zone(kDefaultZone);
  for (const std::string* name : {&in.timezone, in.plan ? &in.plan->plan.timezone : nullptr}) {
    if (name && !name->empty() && utf16_length(*name) <= kMaxZoneUnits && engine::Location(*name)) {
      zone = *name;
      break;
    }
  }
  in.timezone = zone;
  // A missing or malformed today is replaced by the current date in the chosen zone. UTC is used
  // if even that zone fails to load.
  if (!ParseDate(in.today)) {
    const absl::TimeZone tz = engine::Location(zone).value_or(absl::UTCTimeZone());
    in.today = DateText(absl::ToCivilDay(absl::FromChrono(now), tz));
  }
  // Plans and shared blocks keep their first entries, while history keeps its newest entries. For
  // example, 100 history entries lose the oldest 20.
  if (in.plans.size() > kMaxPlans) in.plans.resize(kMaxPlans);
  if (in.shared_blocks.size() > kMaxShared) in.shared_blocks.resize(kMaxShared);
  if (in.history.size() > kMaxHistory)
    in.history.erase(in.history.begin(), in.history.end() - static_cast<std::ptrdiff_t>(kMaxHistory));
  return zone;
}

// Picks up to three other plans for context and finds where their busy blocks overlap the current
// plan's.
RelatedPlans relatedPlans(const ChatInput& in) {
  RelatedPlans out;
  const engine::PlanState* cur = in.plan ? &*in.plan : nullptr;
  // Horizon filtering applies only when the current plan has an id. Without an id, the other plans
  // are kept as they are.
  const bool by_horizon = cur && !cur->plan.id.empty();
  const std::optional<Span> mine = by_horizon ? Horizon(cur->plan) : std::nullopt;
  for (const engine::PlanState& s : in.plans) {
    // The limit counts only plans that are kept, so skipped plans do not use up a slot.
    if (out.plans.size() == kMaxRelated) break;
    if (s.plan.id.empty() || (cur && s.plan.id == cur->plan.id)) continue;
    engine::PlanState kept = s;
    if (by_horizon) {
      // A plan whose dates cannot be read keeps its blocks: better shown than hidden.
      const std::optional<Span> theirs = Horizon(s.plan);
      // The horizons are treated as half-open day ranges. Plans whose horizons do not intersect
      // lose their blocks but keep their tasks and windows.
      if (mine && theirs && !(mine->start < theirs->end && theirs->start < mine->end)) kept.blocks.clear();
      // A plan left with no blocks, no task definitions and no enabled window constraints is
      // skipped entirely.
      if (kept.blocks.empty() && kept.task_defs.empty() && windows(kept.constraints).empty()) continue;
    }
    out.plans.push_back(std::move(kept));
  }
  if (!cur) return out;

  // Cancelled and skipped blocks take no time, and a block the engine cannot
  // read would cost every other pair its overlap.
  std::vector<engine::ConflictPlan> sides{{cur->plan.id, cur->plan.title, Busy(cur->blocks)}};
  for (const engine::PlanState& s : out.plans)
    if (std::vector<engine::Block> busy = Busy(s.blocks); !busy.empty())
      sides.push_back({s.plan.id, s.plan.title, std::move(busy)});
  // A conflict search needs at least one other side and at least one busy block in the current
  // plan.
  if (sides.size() < 2 || sides[0].blocks.empty()) return out;
  Result<std::vector<engine::PlanConflict>> found = engine::FindConflicts(sides, cur->plan.id);
  // An engine failure gives no overlaps instead of failing the turn.
  if (!found) return out;
  for (engine::PlanConflict& c : *found)
    if (c.a.planId == cur->plan.id) out.overlaps.push_back(std::move(c));
  return out;
}

std::vector<engine::Block> sharedForPrompt(const ChatInput& in) {
  const std::optional<absl::CivilDay> today = ParseDate(in.today);
  if (!today) return {};
  // Uses UTC when the stored zone does not load, so this listing can match buildUserMessage's
  // listing only when the zone loads or is UTC.
  return SharedInWindow(in, engine::Location(in.timezone) ? std::string_view(in.timezone) : "UTC", *today);
}

std::string timezoneMismatchLine(std::string_view plan_zone, std::string_view user_zone, Instant now) {
  // A plan without a zone, or a plan in the user's own zone, gives no warning. A zone that fails
  // to load also gives none.
  if (plan_zone.empty() || plan_zone == user_zone) return {};
  Result<absl::TimeZone> plan = engine::Location(plan_zone), user = engine::Location(user_zone);
  if (!plan || !user) return {};
  const absl::Time t = absl::FromChrono(now);
  // The offsets are seconds east of UTC at this instant, so daylight saving is taken into account.
  // For example, 28800 for the plan and 0 for the user gives "+8.0".
  const double hours = (plan->At(t).offset - user->At(t).offset) / 3600.0;
  return fmt::format(
      "【时区注意】该计划的重复规则（作息窗口、每周忙时等 HH:mm）按计划时区 {} 的钟面求解，用户当前时区是 {}"
      "（现在相差 {:+.1f} 小时）。本消息里列出的所有日期和时刻都已换算成用户时区；用户说的时间一律按用户时区理解，"
      "start_local/end_local 也按用户时区写。若要新增或修改带钟点的约束，在同一个 patch 里先用 update_plan 把 "
      "timezone 改成 {}，并在正文告诉用户「已按你当前所在时区重排」。不要自己加减小时数。",
      plan_zone, user_zone, hours, user_zone);
}

std::string buildUserMessage(Instant now, std::string_view zone_name, const ChatInput& in) {
  std::string zone(zone_name);
  absl::TimeZone tz;
  // A zone that does not load falls back to UTC. The fallback name is then used in every date and
  // clock shown.
  if (Result<absl::TimeZone> loaded = engine::Location(zone)) {
    tz = *loaded;
  } else {
    zone = "UTC";
    tz = absl::UTCTimeZone();
  }
  const absl::Time t = absl::FromChrono(now);
  const absl::CivilDay today = ParseDate(in.today).value_or(absl::ToCivilDay(t, tz));
  const engine::PlanState* cur = in.plan ? &*in.plan : nullptr;

  std::vector<std::string> lines;
  lines.push_back(fmt::format("今天是 {}（{}，{}）。", DateText(today), weekdayName(WeekdayOf(today)), zone));
  // weekdayName treats 0 as Sunday. A Sunday steps back 6 days to its Monday and a Wednesday steps
  // back 2, so "this week" always runs from Monday to Sunday.
  const absl::CivilDay monday = today - (WeekdayOf(today) + 6) % 7;
  lines.push_back(fmt::format(
      "周锚点：本周一 {}、本周六 {}、本周日 {}；下周一 {}、下周六 {}、下周日 {}。「下周 / 下周末」一律指下一个自然周"
      "（下周一至下周日），不是本周即将到来的周末；换算日期时直接引用这些锚点。",
      DateText(monday), DateText(monday + 5), DateText(monday + 6), DateText(monday + 7), DateText(monday + 12),
      DateText(monday + 13)));
  lines.push_back(fmt::format("当前本地时间：{}{}", absl::FormatTime("%H:%M:%S", t, tz), kNowRule));

  const std::vector<engine::Block> shared = sortedBlocks(SharedInWindow(in, zone, today));
  const RelatedPlans related = relatedPlans(in);
  std::vector<engine::Block> busy;
  // Busy time combines the countable blocks of the shared window, the current plan and the related
  // plans, whose blocks relatedPlans has already trimmed by horizon.
  auto consider = [&](const std::vector<engine::Block>& blocks) {
    for (const engine::Block& b : blocks)
      if (Counts(b)) busy.push_back(b);
  };
  consider(shared);
  if (cur) consider(cur->blocks);
  for (const engine::PlanState& s : related.plans) consider(s.blocks);

  if (busy.empty()) {
    lines.emplace_back(kRoutineUnknown);
  } else {
    // Free time is listed over the current plan's horizon, or over 28 days from today when there
    // is no plan. Busy blocks whose instants do not parse are sorted out later by Cuts.
    const std::string free = cur ? datedAvailability(busy, cur->plan.horizon_start, cur->plan.horizon_days, zone)
                                 : datedAvailability(busy, DateText(today), kFreeDaysWithoutPlan, zone);
    lines.push_back(std::string(kFreeHeader) + free);
    lines.emplace_back(kFreeRule);
  }
  std::set<std::string> unavailable;
  // Dates go through a set, so duplicates collapse and the dates are listed in sorted order. Text
  // that is not a date is ignored.
  for (const engine::Block& b : busy)
    if (ParseDate(b.unavailable_date)) unavailable.insert(b.unavailable_date);
  if (!unavailable.empty())
    lines.push_back("【整天不安排任务】" + absl::StrJoin(unavailable, "、") + std::string(kUnavailableRule));

  // Whitespace-only habit or learned text adds nothing. Longer text is clipped to kMaxHabitUnits.
  if (std::string_view habits = trim_space(in.habits); !habits.empty()) {
    lines.push_back(std::string(kHabitsHeader) + clip(habits, kMaxHabitUnits));
    lines.emplace_back(kHabitsRule);
  }
  if (std::string_view learned = trim_space(in.learned); !learned.empty())
    lines.push_back(std::string(kLearnedHeader) + clip(learned, kMaxHabitUnits));

  if (!shared.empty()) {
    lines.emplace_back(kSharedHeader);
    for (const engine::Block& b : shared) lines.push_back(blockLine(zone, kSharedNoteLimit, b));
    lines.emplace_back(kSharedRule);
  }

  // A current plan gets its full section. Without one, other plans are listed without the editing
  // instructions, under the draft-state rule.
  if (cur) {
    AppendCurrentPlan(lines, *cur, related, zone, now);
  } else {
    lines.emplace_back(kNoPlan);
    if (!related.plans.empty()) {
      lines.emplace_back(kExistingPlansHeader);
      appendOtherPlans(lines, related.plans, zone, false);
      lines.emplace_back(kExistingPlansRule);
    }
  }
  if (std::string notes = notesBlock(in.notes); !notes.empty()) lines.push_back(std::move(notes));
  // The user's own text always comes last, after every context line.
  lines.push_back("user: " + in.text);
  return absl::StrJoin(lines, "\n");
}

}  // namespace tarvo::agent
