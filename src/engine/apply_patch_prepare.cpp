/*
 * Rewrites a batch of operations before they are applied, matching them against the blocks as they
 * stand beforehand. ReconcileBlockOps retargets a block operation whose id disagrees with its
 * hints (task key, local day, title) to the one block those hints pick out. CarryUnavailableDates
 * marks a new task-free manual block unavailable for its day when, on that day, it overlaps a
 * whole-day marker block that the same batch removes.
 */
#include "engine/internal/apply_patch_prepare.h"

#include <optional>
#include <string>
#include <unordered_set>

#include "engine/internal/periods.h"
#include "engine/internal/time.h"

namespace tarvo::engine::internal {
namespace {

bool IsBlockOp(const ApplyOp& op) {
  // add_block names no existing block, so it is never retargeted.
  return op.op == "remove_block" || op.op == "move_block" || op.op == "update_block";
}

bool HasHints(const ApplyOp& op) { return !op.task_key.empty() || !op.date.empty() || !op.title.empty(); }

// The local day of each block's start; the first ten characters of the
// start when the zone or the instant cannot be read.
std::vector<std::string> BlockDays(const std::vector<Block>& blocks, std::string_view zone_name) {
  // Without a readable zone, every day falls back to the date text at the start of the UTC
  // instant.
  const std::optional<absl::TimeZone> zone = FindZone(zone_name);
  std::vector<std::string> days;
  days.reserve(blocks.size());
  for (const Block& b : blocks) {
    const std::optional<int64_t> start = zone ? ReadInstant(b.start_utc) : std::nullopt;
    days.push_back(start ? LocalDayOfMs(*start, *zone) : b.start_utc.substr(0, 10));
  }
  return days;
}

struct Marker {
  std::string day;
  const Block* block;
};

// A block that makes its whole day unavailable: marked so, or the shared
// calendar's all-day fixed block, which covers at least the default day.
bool IsMarker(const Block& b, const absl::TimeZone& zone) {
  // A marked block counts only when its mark is the local day of its start.
  if (!b.unavailable_date.empty()) return b.unavailable_date == LocalDayOf(b.start_utc, zone);
  if (b.notes != kSharedFixedDayNotes || b.recurrence_weekday) return false;
  const int64_t start = ParseInstant(b.start_utc), end = ParseInstant(b.end_utc);
  // Start and end must fall on one local day, with the start at or before kDefaultDayStart and the
  // end at or after kQuietStart, in minutes of the day.
  return LocalDayOfMs(start, zone) == LocalDayOfMs(end, zone) && LocalMinutesOfMs(start, zone) <= kDefaultDayStart &&
         LocalMinutesOfMs(end, zone) >= kQuietStart;
}

bool TakesMarker(const ApplyOp& op) {
  return op.op == "add_block" && op.block && op.block->task_key.empty() && !op.block->recurrence_weekday &&
         op.block->unavailable_date.empty() && op.block->origin != "engine";
}

}  // namespace

void ReconcileBlockOps(std::vector<ApplyOp>& ops, const std::vector<Block>& blocks, std::string_view zone) {
  std::optional<std::vector<std::string>> days;
  for (ApplyOp& op : ops) {
    if (!IsBlockOp(op) || !HasHints(op)) continue;
    // Days are worked out once, and only if some operation has hints.
    if (!days) days = BlockDays(blocks, zone);
    auto matches = [&](size_t i) {
      const Block& b = blocks[i];
      return (op.task_key.empty() || b.task_key == op.task_key) && (op.date.empty() || (*days)[i] == op.date) &&
             (op.title.empty() || b.title == op.title);
    };
    std::optional<size_t> named, only;
    size_t count = 0;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (!named && blocks[i].id == op.id) named = i;
      if (matches(i)) {
        ++count;
        only = i;
      }
    }
    // A named block that fits the hints keeps its id.
    if (named && matches(*named)) continue;
    // Zero or several matches leave the id as given; for example, hints naming a task that has two
    // blocks on that day change nothing.
    if (count == 1 && blocks[*only].id != op.id) op.id = blocks[*only].id;
  }
}

void CarryUnavailableDates(std::vector<ApplyOp>& ops, const std::vector<Block>& blocks, std::string_view zone_name) {
  std::unordered_set<std::string> removed;
  for (const ApplyOp& op : ops)
    if (op.op == "remove_block") removed.insert(op.id);
  if (removed.empty()) return;

  std::vector<Marker> markers;
  for (const Block& b : blocks) {
    if (!removed.contains(b.id) || !b.task_key.empty()) continue;
    const absl::TimeZone zone = LoadZone(zone_name);
    if (IsMarker(b, zone)) markers.push_back({LocalDayOf(b.start_utc, zone), &b});
  }
  if (markers.empty()) return;

  const absl::TimeZone zone = LoadZone(zone_name);
  for (ApplyOp& op : ops) {
    if (!TakesMarker(op)) continue;
    ManualBlock& nb = *op.block;
    const int64_t start = ParseInstant(nb.start_utc);
    const std::string day = LocalDayOfMs(start, zone);
    for (const Marker& m : markers) {
      if (m.day != day) continue;
      const int64_t end = ParseInstant(nb.end_utc);
      // The overlap test is half-open: a new block that only touches the marker's end is not
      // marked.
      if (start < ParseInstant(m.block->end_utc) && ParseInstant(m.block->start_utc) < end) {
        nb.unavailable_date = day;
        break;
      }
    }
  }
}

}  // namespace tarvo::engine::internal
