// Checks of a solved schedule against what the model's prose promised and
// what the user demanded (start times, time limits), and the prompt lines
// that announce those demands. Used by artifact validation and the turn
// pipeline. Each check returns "" when satisfied, else one Chinese sentence
// telling the model what to change; nothing here fails. Pure functions,
// safe from any thread.
//
// Blocks are read in the turn's zone; a block whose instant cannot be read
// is skipped by the check that needs it. A block counts unless its status is
// "cancelled" or "skipped".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/chat.h"
#include "engine/types.h"

namespace tarvo::agent {

// The first clause of prose that names exactly one task and contradicts it:
// a weekly count, a session length, the weekdays or a start clock.
std::string checkClaims(std::string_view prose, const std::vector<engine::TaskDef>& defs,
                        const std::vector<engine::Block>& blocks, std::string_view zone);

// The weekdays (0 = Sunday) a clause names as a routine, ascending; empty
// when it names none.
std::vector<int64_t> claimedWeekdays(std::string_view clause);

// 12 for "12" and for "十二", 2 for "两". Digit strings past nine digits
// read as 999999999.
int64_t chineseNumber(std::string_view text);

// The tasks of a new plan that only restate the plan's goal; "" without a
// title.
std::string vagueTasks(std::optional<std::string_view> title, const std::vector<engine::TaskDef>& defs);
// The text trimmed and stripped of the words that name a plan as such.
std::string goalCore(std::string_view text);

// The plan against the user's daily and per-session limits.
std::string checkLimits(std::optional<int64_t> daily, std::optional<int64_t> session,
                        const std::vector<engine::ConstraintPayload>& payloads,
                        const std::vector<engine::TaskDef>& defs, const std::vector<engine::Block>& blocks,
                        std::string_view zone);
// Whole minutes from the block's start to its end; 0 when either instant
// does not parse.
int64_t durationMinutes(const engine::Block& block);

// The slots no block starts at.
std::string checkSlots(const std::vector<timeSlot>& slots, const std::vector<engine::Block>& blocks,
                       std::string_view zone);
// Some block (any status) starts at the clock on the date, or without a
// date on a day of the weekday.
bool slotMet(std::optional<int64_t> weekday, std::string_view date, std::string_view start,
             const std::vector<engine::Block>& blocks, std::string_view zone);

// Prompt lines; "" when there is nothing to say.
std::string slotsLine(const std::vector<timeSlot>& slots);
std::string limitsLine(std::optional<int64_t> daily, std::optional<int64_t> session);

}  // namespace tarvo::agent
