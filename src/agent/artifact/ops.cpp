// Patch operations from the model: decoded one by one under the rules of
// their op, local times turned into instants, and calendar operations told
// apart from plan operations.
#include <re2/re2.h>

#include <algorithm>

#include "agent/internal/artifact.h"
#include "engine/calendar.h"

namespace tarvo::agent {

using namespace internal;

namespace {

// Only these four ops can be routed to the calendar.
bool IsBlockOp(std::string_view op) {
  return op == "add_block" || op == "update_block" || op == "move_block" || op == "remove_block";
}

// The instant of a local date-time member in the zone, or nullopt.
std::optional<std::string> LocalInstant(RawObject& obj, std::string_view key, std::string_view zone) {
  // A date, then T or a space, an hour from 00 to 23 and a minute. Optional seconds are matched
  // but dropped, so "…T09:30:45" gives minute-of-day 9·60+30 = 570.
  static const RE2 re(R"(^(\d{4}-\d{2}-\d{2})[T ]([01]\d|2[0-3]):([0-5]\d)(?::[0-5]\d)?$)");
  auto it = FindKey(obj, key);
  if (it == obj.end()) return std::nullopt;
  auto text = jsjson::Decode<std::string>(it->second.text);
  std::string day;
  int hour = 0, minute = 0;
  // IsDate rejects text that has the shape of a date but is not a real day.
  if (!text || !RE2::FullMatch(*text, re, &day, &hour, &minute) || !IsDate(day)) return std::nullopt;
  // Any failure from UTCAt gives nullopt, and the object then keeps its local fields.
  auto at = engine::UTCAt(day, int64_t{hour} * 60 + minute, zone);
  if (!at) return std::nullopt;
  return std::move(*at);
}

void EraseKey(RawObject& obj, std::string_view key) {
  // Every case-insensitive spelling of the key is removed, so duplicates such as "start_utc" and
  // "Start_UTC" all go.
  std::erase_if(obj, [&](const auto& kv) { return ascii_iequal(kv.first, key); });
}

// Runs normalizeTimes on the member when it is an object.
void NormalizeMember(RawObject& op, std::string_view key, std::string_view zone) {
  // A member that is absent or not an object is left as it is.
  auto it = FindKey(op, key);
  if (it == op.end()) return;
  auto member = ReadObject(it->second.text);
  if (!member) return;
  normalizeTimes(*member, zone);
  it->second.text = EncodeObject(*member);
}

bool PlanPatchOK(const engine::Patch& p) {
  // At least one of the four plan keys must be present. Other keys are not checked here.
  if (!p.has("title") && !p.has("horizon_start") && !p.has("horizon_days") && !p.has("timezone")) return false;
  if (p.has("title") && !Units(p.str("title"), 1, 60)) return false;
  if (p.has("horizon_start") && !IsDate(p.str("horizon_start"))) return false;
  if (p.has("horizon_days")) {
    // The value must decode as an integer; a string such as "7" fails. The lookup cannot miss,
    // because has() was checked just above.
    auto days = jsjson::Decode<int64_t>(p.values.find("horizon_days")->second);
    if (!days || *days < 1 || *days > 365) return false;
  }
  return !p.has("timezone") || Units(p.str("timezone"), 1, 64);
}

// The payload of a constraint patch must be a valid one; it is written back
// with its defaults filled.
bool ConstraintPatchOK(engine::Patch& p) {
  auto it = p.values.find("payload");
  // A constraint patch without a payload passes unchanged.
  if (it == p.values.end()) return true;
  auto payload = jsjson::Decode<engine::ConstraintPayload>(it->second);
  if (!payload || !validConstraint(*payload)) return false;
  // Writing the payload back keeps the defaults that validConstraint filled in, such as strength
  // "soft".
  it->second = jsjson::Marshal(*payload).value_or("null");
  return true;
}

bool AddBlockOK(std::optional<engine::ManualBlock>& block) {
  if (!block) return false;
  engine::ManualBlock& b = *block;
  // The priority default is written into the op itself, so the caller sees "mid".
  if (b.priority.empty()) b.priority = "mid";
  return Units(b.title, 1, 60) && IsCategory(b.category) && validSpan(b.start_utc, b.end_utc) &&
         IsPriority(b.priority) && AtMost(b.notes, 500) && b.parallel_with.size() <= 10;
}

// Checks the rules of each op by name, filling defaults into op as it goes. An unknown name fails
// unless it is clear_plan or delete_plan.
bool OpRulesHold(engine::ApplyOp& op) {
  const std::string& name = op.op;
  if (name == "add_block") return AddBlockOK(op.block);
  if (name == "move_block") return !op.id.empty() && validSpan(op.start_utc, op.end_utc);
  if (name == "update_block") return !op.id.empty() && op.patch && blockPatch(*op.patch);
  if (name == "remove_block" || name == "remove_constraint") return !op.id.empty();
  if (name == "add_task_def") return op.task_def && validTask(*op.task_def);
  if (name == "update_task_def") return !op.key.empty() && op.patch && taskPatch(*op.patch);
  if (name == "remove_task_def") return !op.key.empty();
  if (name == "add_constraint")
    return op.payload && validConstraint(*op.payload) &&
           (op.source.empty() || op.source == "user" || op.source == "ai" || op.source == "template");
  if (name == "update_constraint") return !op.id.empty() && op.patch && ConstraintPatchOK(*op.patch);
  if (name == "update_plan") return op.patch && PlanPatchOK(*op.patch);
  if (name == "reschedule") {
    if (op.scope.empty()) op.scope = "affected_only";
    // keep_pinned must be exactly true. An absent scope becomes "affected_only" before it is
    // checked.
    return op.keep_pinned == true && (op.scope == "affected_only" || op.scope == "all");
  }
  return name == "clear_plan" || name == "delete_plan";
}

}  // namespace

void normalizeTimes(RawObject& obj, std::string_view zone) {
  auto start = LocalInstant(obj, "start_local", zone);
  auto end = LocalInstant(obj, "end_local", zone);
  // If either local time is missing or does not parse, the object is left untouched, even when the
  // other one parsed.
  if (!start || !end) return;
  // Old UTC keys go too, in any case, so the fresh instants are the only ones present.
  for (std::string_view key : {"start_local", "end_local", "start_utc", "end_utc"}) EraseKey(obj, key);
  obj["start_utc"] = jsjson::Raw{jsjson::Marshal(*start).value_or("null")};
  obj["end_utc"] = jsjson::Raw{jsjson::Marshal(*end).value_or("null")};
}

Status decodeOp(std::string_view json, std::string_view zone, engine::ApplyOp& out) {
  auto obj = ReadObject(json);
  if (!obj) return Fail(ErrOpFields);
  // When "op" is absent, "type" is accepted as its alias.
  if (FindKey(*obj, "op") == obj->end())
    if (auto type = FindKey(*obj, "type"); type != obj->end()) (*obj)["op"] = type->second;
  const auto name_at = FindKey(*obj, "op");
  const std::string name =
      name_at == obj->end() ? "" : jsjson::Decode<std::string>(name_at->second.text).value_or("");
  if (name == "move_block") normalizeTimes(*obj, zone);
  if (name == "add_block") NormalizeMember(*obj, "value", zone);
  if (name == "update_block") NormalizeMember(*obj, "patch", zone);

  // The normalised object is encoded again and then read as the typed op.
  auto op = jsjson::Decode<engine::ApplyOp>(EncodeObject(*obj));
  if (!op) return Fail(ErrOpFields);
  if (!op->client_id.empty() && !IsUUID(op->client_id)) return Fail(ErrOpFields);
  // plan_id must be empty, the calendar plan, or a UUID.
  if (!op->plan_id.empty() && op->plan_id != kCalendarPlan && !IsUUID(op->plan_id)) return Fail(ErrOpFields);
  if (!OpRulesHold(*op)) return Fail(ErrOpFields);
  out = std::move(*op);
  return {};
}

// An op belongs to the calendar if it names the calendar plan. It also does if it names no plan,
// is a block op, and its id matches a shared block.
bool OnCalendar(const engine::ApplyOp& op, const std::vector<engine::Block>& shared) {
  if (op.plan_id == kCalendarPlan) return true;
  return op.plan_id.empty() && IsBlockOp(op.op) &&
         std::any_of(shared.begin(), shared.end(), [&](const engine::Block& b) { return b.id == op.id; });
}

// Ops keep their order within each list. A non-block op aimed at the calendar is dropped and only
// sets misplaced. Calendar ops get the calendar plan_id written in.
CalendarSplit splitCalendarOps(const std::vector<engine::ApplyOp>& ops, const std::vector<engine::Block>& shared) {
  CalendarSplit out;
  for (const engine::ApplyOp& op : ops) {
    if (!OnCalendar(op, shared)) {
      out.plan.push_back(op);
    } else if (IsBlockOp(op.op)) {
      out.calendar.push_back(op);
      out.calendar.back().plan_id = kCalendarPlan;
    } else {
      out.misplaced = true;
    }
  }
  return out;
}

}  // namespace tarvo::agent
