// The dated user message a planning turn gives the model: the request
// normalised once (zone, today, list limits), then the user's calendar,
// habits, plans, holidays and notes rendered as Chinese lines.
//
// Used by the turn pipeline (normalizeInput, then buildUserMessage) and by
// the checks and tools that must see the same related plans, shared blocks
// and descriptions as the model. Pure functions of their arguments apart
// from the engine's zone cache; safe from any thread. None of them fails:
// bad dates, zones and instants in a request degrade to fewer lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/chat.h"
#include "agent/internal/civil.h"
#include "engine/conflicts.h"
#include "engine/types.h"

namespace tarvo::agent {

using Instant = std::chrono::system_clock::time_point;

// The zone every turn without a usable one falls back on.
inline constexpr std::string_view kDefaultZone = "Asia/Shanghai";

// Normalises the request in place (zone, today, list limits) and returns
// the turn's zone, which always loads.
std::string normalizeInput(ChatInput& in, Instant now);

// The user message, lines joined with "\n". A zone that does not load is
// read as UTC.
std::string buildUserMessage(Instant now, std::string_view zone, const ChatInput& in);

struct RelatedPlans {
  std::vector<engine::PlanState> plans;  // at most 3; blocks cleared where the horizons miss
  // Overlaps between the current plan (always side a) and those plans.
  std::vector<engine::PlanConflict> overlaps;
};
RelatedPlans relatedPlans(const ChatInput& in);

// The shared blocks that start on a local day (in the request's zone) from
// today up to the current plan's horizon end, or 30 days without a plan.
std::vector<engine::Block> sharedForPrompt(const ChatInput& in);

// Free time between 07:00 and 23:00 per date ("2026-10-01：07:00–09:00、…"),
// dates joined with "；"; "" when the start is not a date.
std::string datedAvailability(const std::vector<engine::Block>& blocks, std::string_view start, int64_t days,
                              std::string_view zone);

// The holidays and make-up working days of the first 60 days: one or two lines.
std::vector<std::string> holidayLines(std::string_view start, int64_t days, std::string_view zone);

// The other plans, their tasks, time windows and blocks day by day; with
// instructions also how the model may edit them.
void appendOtherPlans(std::vector<std::string>& lines, const std::vector<engine::PlanState>& plans,
                      std::string_view zone, bool with_instructions);

// Up to 8 enabled time windows, each "id｜description".
std::vector<std::string> windows(const std::vector<engine::Constraint>& constraints);

// "- id｜title｜date start–end" with links and notes (notes cut to note_limit units).
std::string blockLine(std::string_view zone, size_t note_limit, const engine::Block& b);

// "每周 3 次（周一、周三、周五） · 45 分钟 · 可拆分".
std::string taskSummary(const engine::TaskDef& t);

// One-line description of a constraint; "" for a type without one.
std::string constraintText(const engine::ConstraintPayload& p);

// The warning line when the plan's zone differs from the user's; "" otherwise.
std::string timezoneMismatchLine(std::string_view plan_zone, std::string_view user_zone, Instant now);


// A copy in ascending start_utc order, stable.
std::vector<engine::Block> sortedBlocks(const std::vector<engine::Block>& blocks);

// The conversation notes as a prompt section; "" when there are none.
std::string notesBlock(const std::optional<convNotes>& notes);

// The built-in table of public holidays and make-up working days.
struct HolidayTable {
  std::map<std::string, std::string> holidays;  // date → name
  std::vector<std::string> makeup;
};
const HolidayTable& Holidays();

}  // namespace tarvo::agent
