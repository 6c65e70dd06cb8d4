/*
 * Screens a batch of proposed apply ops against the turn's ChatInput before they are offered.
 * filterNoops drops ops that would leave the current plan, its blocks or the shared calendar
 * blocks as they are. checkDeletePlan requires a plan deletion to stand alone and to name a plan
 * the turn knows. checkCalendarOps applies the ops to a throwaway calendar plan holding only the
 * shared blocks, then searches the added or moved blocks for overlaps with every other block;
 * conflictCard turns any overlaps into a question card. fixedBlocks separately expands fixed_block
 * constraints into pinned blocks, one per matching day.
 */
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agent/internal/civil.h"
#include "agent/internal/validate.h"
#include "base/text.h"
#include "engine/apply_patch.h"
#include "engine/calendar.h"

namespace tarvo::agent {
namespace {

constexpr std::string_view kDeleteAlone = "delete_plan 必须单独输出：删除整个计划时不要再附带其他 op。";
constexpr std::string_view kUnknownPlan = "patch 引用了不存在的计划 ID。";
constexpr std::string_view kNothingToDelete = "当前没有已保存的计划可以删除。";
constexpr std::string_view kCalendarNotApplicable =
    "日程修改无法应用：改、挪、删公共日历的块时 id 必须逐字取自上下文。";
constexpr std::string_view kCalendarUnverifiable = "无法验证日程时间，请核对日期与时区。";

// The horizon given to the throwaway calendar plan, while kCalendarCheckDays is how many days
// ScheduleConflicts scans from the window start. The card shows at most kCardLines overlap lines,
// clipped together to kCardLineUnits.
constexpr int64_t kCalendarHorizonDays = 365;
constexpr int64_t kCalendarCheckDays = 400;
constexpr size_t kCardLines = 3;
constexpr size_t kCardLineUnits = 122;

// The record's JSON members, key -> compact text.
template <class T>
std::map<std::string, jsjson::Raw> Members(const T& record) {
  // A Marshal failure and a Decode failure both yield an empty map, so every patch key then
  // compares against null.
  auto json = jsjson::Marshal(record);
  if (!json) return {};
  return jsjson::Decode<std::map<std::string, jsjson::Raw>>(*json).value_or(std::map<std::string, jsjson::Raw>{});
}

// Every key of the patch holds, byte for byte, what the record already has
// (a key the record's JSON lacks reads as null).
template <class T>
bool ChangesNothing(const engine::Patch& p, const T& record) {
  // Raw compact text is compared, not parsed values, so a patch value spelled with other spacing
  // or key order counts as a change; an empty patch passes all_of and counts as changing nothing.
  const auto members = Members(record);
  return std::all_of(p.values.begin(), p.values.end(), [&](const auto& kv) {
    auto it = members.find(kv.first);
    return (it == members.end() ? std::string_view("null") : std::string_view(it->second.text)) == kv.second;
  });
}

// Only move_block, update_block, update_task_def and an update_plan without plan_id can be no-ops;
// every other op is kept. An id found in no reference block, or an update with no patch, is not a
// no-op and is left for apply to handle.
bool IsNoop(const engine::ApplyOp& op, const std::vector<engine::Block>& reference, const engine::PlanState& current) {
  auto block = [&]() -> const engine::Block* {
    // Plan blocks come before shared blocks in reference, so on a duplicate id the plan's block is
    // the one compared.
    auto it = std::find_if(reference.begin(), reference.end(), [&](const engine::Block& b) { return b.id == op.id; });
    return it == reference.end() ? nullptr : &*it;
  };
  if (op.op == "move_block") {
    const engine::Block* b = block();
    return b != nullptr && b->start_utc == op.start_utc && b->end_utc == op.end_utc;
  }
  if (op.op == "update_block") {
    const engine::Block* b = block();
    return b != nullptr && op.patch && ChangesNothing(*op.patch, *b);
  }
  if (op.op == "update_task_def") {
    auto it = std::find_if(current.task_defs.begin(), current.task_defs.end(),
                           [&](const engine::TaskDef& t) { return t.key == op.key; });
    return it != current.task_defs.end() && op.patch && ChangesNothing(*op.patch, *it);
  }
  // An empty plan_id means the current plan; an update naming another plan is always kept.
  if (op.op == "update_plan" && op.plan_id.empty()) return op.patch && ChangesNothing(*op.patch, current.plan);
  return false;
}

// "YYYY-MM-DD HH:MM" of an instant in the zone; the instant itself when it
// does not read.
std::string LocalDateClock(std::string_view instant, std::string_view zone) {
  // An empty day means dateClock could not read the instant, so the raw instant is shown instead.
  auto [day, clock] = dateClock(instant, zone);
  return day.empty() ? std::string(instant) : day + " " + clock;
}

std::string LocalClock(std::string_view instant, std::string_view zone) {
  auto [day, clock] = dateClock(instant, zone);
  return day.empty() ? std::string(instant) : clock;
}

}  // namespace

std::vector<engine::ApplyOp> filterNoops(const std::vector<engine::ApplyOp>& ops, const turnContext& turn) {
  const ChatInput& in = turn.in;
  // Without a loaded plan that has an id, nothing is compared and every op is returned.
  if (!in.plan || in.plan->plan.id.empty()) return ops;
  std::vector<engine::Block> reference = in.plan->blocks;
  reference.insert(reference.end(), in.shared_blocks.begin(), in.shared_blocks.end());
  std::vector<engine::ApplyOp> kept;
  for (const engine::ApplyOp& op : ops)
    if (!IsNoop(op, reference, *in.plan)) kept.push_back(op);
  return kept;
}

// The bool marks that the batch is a deletion; an empty message with it means the deletion is
// accepted, and the default result means there is no delete_plan at all.
DeleteCheck checkDeletePlan(const std::vector<engine::ApplyOp>& ops, const turnContext& turn) {
  auto del = std::find_if(ops.begin(), ops.end(), [](const engine::ApplyOp& op) { return op.op == "delete_plan"; });
  if (del == ops.end()) return {};
  const ChatInput& in = turn.in;
  if (ops.size() > 1) return {std::string(kDeleteAlone), true};
  // A named plan must match the current plan or one of in.plans; without a name the current plan
  // is meant, which must exist.
  if (!del->plan_id.empty()) {
    const bool known = (in.plan && in.plan->plan.id == del->plan_id) ||
                       std::any_of(in.plans.begin(), in.plans.end(),
                                   [&](const engine::PlanState& s) { return s.plan.id == del->plan_id; });
    return {known ? std::string() : std::string(kUnknownPlan), true};
  }
  if (!in.plan) return {std::string(kNothingToDelete), true};
  return {std::string(), true};
}

CalendarCheck checkCalendarOps(const std::vector<engine::ApplyOp>& ops, std::string_view zone,
                               const PlanBlocks& computed, const turnContext& turn) {
  const ChatInput& in = turn.in;
  std::vector<engine::ApplyOp> cleared = ops;
  // Every op is pointed at the synthetic calendar plan, so only shared-calendar blocks can be
  // changed by this trial apply.
  for (engine::ApplyOp& op : cleared) op.plan_id.clear();
  engine::PlanState calendar;
  calendar.plan.id = std::string(kCalendarPlan);
  calendar.plan.title = "日程";
  calendar.plan.horizon_start = in.today;
  calendar.plan.horizon_days = kCalendarHorizonDays;
  calendar.plan.timezone = std::string(zone);
  calendar.plan.status = "active";
  calendar.blocks = in.shared_blocks;
  auto applied = engine::ApplyPatch(cleared, calendar);
  // Ops that name blocks absent from the shared calendar show up in missing and reject the whole
  // batch.
  if (!applied || !applied->missing.empty()) return {std::nullopt, std::string(kCalendarNotApplicable)};

  std::map<std::string_view, const engine::Block*> before;
  for (const engine::Block& b : in.shared_blocks) before.emplace(b.id, &b);
  std::vector<engine::Block> changed, existing;
  std::string window = in.today;
  for (const engine::Block& b : applied->state.blocks) {
    auto it = before.find(b.id);
    // A block keeps its old place only if its id existed and both times match; a retitled block
    // stays in existing and is not rechecked, while a new or moved block goes to changed.
    if (it != before.end() && it->second->start_utc == b.start_utc && it->second->end_utc == b.end_utc) {
      existing.push_back(b);
      continue;
    }
    changed.push_back(b);
    // The window starts at today and moves back to the earliest local day of a changed block, so
    // an edit two days in the past starts the scan two days earlier.
    if (auto day = engine::LocalDay(b.start_utc, zone); day && *day < window) window = *day;
  }
  if (changed.empty()) return {};

  std::set<std::string, std::less<>> seen;
  auto add_plan = [&](const engine::PlanState& s) {
    // Plans are deduplicated by id, so the current plan listed again in in.plans adds its blocks
    // once; the solver's computed blocks replace the stored ones when present.
    if (s.plan.id.empty() && s.blocks.empty()) return;
    if (!s.plan.id.empty() && !seen.insert(s.plan.id).second) return;
    auto it = std::find_if(computed.begin(), computed.end(), [&](const auto& c) { return c.first == s.plan.id; });
    const std::vector<engine::Block>& blocks = it != computed.end() ? it->second : s.blocks;
    existing.insert(existing.end(), blocks.begin(), blocks.end());
  };
  if (in.plan) add_plan(*in.plan);
  for (const engine::PlanState& s : in.plans) add_plan(s);

  auto conflicts = engine::ScheduleConflicts(changed, {}, existing, window, kCalendarCheckDays, zone);
  // A failed conflict search rejects the batch as unverifiable; an empty result accepts it.
  if (!conflicts) return {std::nullopt, std::string(kCalendarUnverifiable)};
  if (conflicts->empty()) return {};
  return {conflictCard(*conflicts, zone), std::string()};
}

questionCard conflictCard(const std::vector<engine::ScheduleConflict>& conflicts, std::string_view zone) {
  // Views into conflicts, valid only for this call. A conflict is shown once per (proposed,
  // existing) title pair, keeping the first one met.
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  std::vector<std::string> lines;
  for (const engine::ScheduleConflict& c : conflicts) {
    if (!pairs.emplace(c.proposed.title, c.existing.title).second) continue;
    lines.push_back(fmt::format("{}–{}「{}」和「{}」", LocalDateClock(c.start_utc, zone), LocalClock(c.end_utc, zone),
                                c.proposed.title, c.existing.title));
  }
  std::string joined;
  // Only the first kCardLines lines are joined, but pairs counts all of them, so the option that
  // both can happen at once appears only when exactly one distinct pair overlaps.
  for (size_t i = 0; i < lines.size() && i < kCardLines; ++i) {
    if (i > 0) joined += "、";
    joined += lines[i];
  }
  std::vector<std::string> options = {"先调整已有安排", "修改新安排的时间", "暂不添加新安排"};
  if (pairs.size() == 1) options.emplace_back("这两件可以同时进行");
  return questionCard{.type = std::string(kQuestionCard),
                      .title = std::string(kConflictCardTitle),
                      .questions = {question{.text = clip(joined, kCardLineUnits) + "时间重叠，怎么处理？",
                                             .options = std::move(options)}}};
}

std::vector<engine::Block> fixedBlocks(const std::vector<engine::Constraint>& constraints, std::string_view start,
                                       int64_t days, std::string_view zone) {
  std::vector<engine::Block> blocks;
  // Days are capped at 365, and a failed day list yields no blocks.
  auto list = engine::DayList(start, std::min<int64_t>(days, 365), zone);
  if (!list) return blocks;
  for (const std::string& day : *list) {
    const std::optional<absl::CivilDay> civil = ParseDate(day);
    // An unreadable day gets weekday -1, so only constraints with that exact date can match it.
    const int64_t weekday = civil ? WeekdayOf(*civil) : -1;
    for (const engine::Constraint& c : constraints) {
      const engine::ConstraintPayload& p = c.payload;
      if (p.type != "fixed_block") continue;
      // A dated constraint matches its date only; an undated one matches every day whose weekday
      // equals its weekday.
      if (p.date != day && !(p.date.empty() && p.weekday && *p.weekday == weekday)) continue;
      const auto from = ParseClock(p.start);
      const auto to = ParseClock(p.end);
      // A constraint whose clocks or UTC conversion fail is skipped for that day without any
      // error.
      if (!from || !to) continue;
      auto start_utc = engine::UTCAt(day, *from, zone);
      auto end_utc = engine::UTCAt(day, *to, zone);
      if (!start_utc || !end_utc) continue;
      engine::Block b;
      // Suffixing the day keeps ids distinct when a weekly constraint yields one block per
      // matching day.
      b.id = c.id + "/" + day;
      b.title = p.title;
      b.category = p.category;
      b.start_utc = std::move(*start_utc);
      b.end_utc = std::move(*end_utc);
      b.pinned = true;
      b.origin = "fixed";
      blocks.push_back(std::move(b));
    }
  }
  return blocks;
}

}  // namespace tarvo::agent
