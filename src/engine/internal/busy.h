// Busy time made from blocks and from the elapsed part of today, and the
// rule that lets linked blocks overlap.
#pragma once

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/types.h"

namespace tarvo::engine::internal {

// Only the cuts of days from first to last are made when a window is given.
struct DayWindow {
  absl::CivilDay first, last;
};

// One busy cut: the block's local day `day` from minute `from` to `to`.
struct Cut {
  const Block* block;
  std::string day;
  int64_t from, to;
};

// Calls f(const Cut&) for the busy cuts of the block, in day order. Raises on
// a malformed instant.
void ForEachCut(const Block& block, const absl::TimeZone& zone, const std::optional<DayWindow>& within,
                const std::function<void(const Cut&)>& f);

// The cuts of the blocks, block by block, as busy-window constraints named
// "cut-<block id>-<day>-<from>".
std::vector<Constraint> BusyCuts(const std::vector<Block>& blocks, const absl::TimeZone& zone);

// The "now-past" busy window: today from midnight to now rounded up to five
// minutes, when today is one of the horizon's days and has begun.
std::optional<Constraint> NowPast(const absl::TimeZone& zone, const std::vector<std::string>& horizon_days,
                                  int64_t now_ms);

// True when both ids are set and different and either block lists the other
// in parallel_with.
bool LinkedExempt(const Block& a, const Block& b);

}  // namespace tarvo::engine::internal
