// The read-only planner tools a model may call during a planning turn:
// what is on the user's calendar, and where a stretch of free time fits.
//
// The tool loop builds one plannerTools per turn and calls run() for every
// tool call of the model; each call takes the arguments text and answers one
// JSON text (a result, or {"error": "<Chinese message>"}). Nothing is stored.
// A plannerTools is only read after it is built, so run() is safe to call
// from any number of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/chat.h"
#include "engine/types.h"
#include "jsjson/codec.h"

namespace tarvo::agent {

// The planner tools' names.
inline constexpr std::string_view kQueryCalendar = "query_calendar";
inline constexpr std::string_view kFindFreeSlots = "find_free_slots";
inline constexpr std::string_view kPreviewSchedule = "preview_schedule";

// A block of the user's calendar with the label of the plan it belongs to.
struct calendarEntry {
  const engine::Block* block = nullptr;  // points into the turn's request
  std::string plan;
};

// One listed calendar entry. Members are declared in key order: results go
// out with sorted keys.
struct row {
  std::string date;
  std::string end;
  std::string id;
  std::string plan;
  std::string start;
  std::string status;
  std::string title;
};

// The free gaps of one day ("HH:MM–HH:MM"); none is written as null.
struct dayFree {
  std::string date;
  std::vector<std::string> free;
  std::string weekday;
};

// How often a task was placed and when first and last ("YYYY-MM-DD HH:MM").
struct taskCount {
  std::string first;
  std::string last;
  int64_t times = 0;
  std::string title;
};

// A tool's result object as its JSON text; {"error":"encode_failed"} when it
// cannot be encoded.
template <class T>
std::string toolResult(const T& v) {
  return jsjson::Marshal(v).value_or(std::string(R"({"error":"encode_failed"})"));
}

// A tool's failure: {"error": message}.
std::string toolError(std::string_view message);

// Per task key, in order of each task's first block: the task counts of the
// blocks (sorted by start_utc; blocks without task key are ignored), local
// dates and clocks in zone.
std::vector<taskCount> TaskCounts(std::vector<engine::Block> blocks, std::string_view zone);

// The tool set of one turn.
struct plannerTools {
  ChatInput request;  // normalised
  std::string zone;   // IANA name that loads
  std::chrono::system_clock::time_point now;

  // True for the names run() answers.
  static bool handles(std::string_view name);
  // The result text of one tool call; {"error":"unknown_tool"} for a name
  // handles() refuses.
  std::string run(std::string_view name, std::string_view arguments) const;

  // Current plan, then the other plans of the list, then the shared
  // calendar; cancelled and skipped blocks left out.
  std::vector<calendarEntry> entries() const;
};

// preview_schedule: the artifact in the arguments completed like a
// submission and checked as one, without prose; answers ok with the task
// counts and the solve's findings, or the problem or conflicts.
std::string previewSchedule(const plannerTools& tools, std::string_view arguments);

}  // namespace tarvo::agent

namespace tarvo::jsjson {

template <>
struct Fields<agent::row> {
  static constexpr auto list = std::make_tuple(
      field("date", &agent::row::date), field("end", &agent::row::end), field("id", &agent::row::id),
      field("plan", &agent::row::plan), field("start", &agent::row::start),
      field("status", &agent::row::status, OmitEmpty), field("title", &agent::row::title));
};

template <>
struct Fields<agent::dayFree> {
  static constexpr auto list =
      std::make_tuple(field("date", &agent::dayFree::date), field("free", &agent::dayFree::free, NullEmpty),
                      field("weekday", &agent::dayFree::weekday));
};

template <>
struct Fields<agent::taskCount> {
  static constexpr auto list = std::make_tuple(
      field("first", &agent::taskCount::first, OmitEmpty), field("last", &agent::taskCount::last, OmitEmpty),
      field("times", &agent::taskCount::times), field("title", &agent::taskCount::title));
};

}  // namespace tarvo::jsjson
