// The engine's rules bound for the page. Each takes one request object: the
// JSON that the engine tool's command of the same rule reads.
#include "desktop/app.h"
#include "engine/apply_patch.h"
#include "engine/calendar.h"
#include "engine/conflicts.h"
#include "engine/reschedule.h"

namespace tarvo::desktop {
namespace {

struct ApplyPatchRequest {
  std::vector<engine::ApplyOp> ops;
  engine::PlanState state;
};

struct RescheduleRequest {
  std::vector<engine::ApplyOp> ops;
  engine::PlanState before;
  engine::PlanState after;
};

struct RescheduleResult {
  std::vector<engine::Block> keep;
};

struct BusyCutsRequest {
  std::vector<engine::Block> blocks;
  std::string timezone;
};

struct NowPastCutRequest {
  std::string timezone;
  std::string horizon_start;
  int64_t horizon_days = 0;
  int64_t now_ms = 0;
};

struct ScheduleConflictsRequest {
  std::vector<engine::Block> proposed;
  std::vector<engine::Constraint> constraints;
  std::vector<engine::Block> existing;
  std::string horizon_start;
  int64_t days = 0;
  std::string timezone;
};

struct FindConflictsRequest {
  std::vector<engine::ConflictPlan> plans;
  std::string focus;
};

}  // namespace
}  // namespace tarvo::desktop

namespace tarvo::jsjson {
using namespace desktop;
template <>
struct Fields<ApplyPatchRequest> {
  static constexpr auto list =
      std::make_tuple(field("ops", &ApplyPatchRequest::ops), field("state", &ApplyPatchRequest::state));
};
template <>
struct Fields<RescheduleRequest> {
  static constexpr auto list =
      std::make_tuple(field("ops", &RescheduleRequest::ops), field("before", &RescheduleRequest::before),
                      field("after", &RescheduleRequest::after));
};
template <>
struct Fields<RescheduleResult> {
  static constexpr auto list = std::make_tuple(field("keep", &RescheduleResult::keep));
};
template <>
struct Fields<BusyCutsRequest> {
  static constexpr auto list =
      std::make_tuple(field("blocks", &BusyCutsRequest::blocks), field("timezone", &BusyCutsRequest::timezone));
};
template <>
struct Fields<NowPastCutRequest> {
  static constexpr auto list = std::make_tuple(
      field("timezone", &NowPastCutRequest::timezone), field("horizon_start", &NowPastCutRequest::horizon_start),
      field("horizon_days", &NowPastCutRequest::horizon_days), field("now_ms", &NowPastCutRequest::now_ms));
};
template <>
struct Fields<ScheduleConflictsRequest> {
  static constexpr auto list = std::make_tuple(
      field("proposed", &ScheduleConflictsRequest::proposed),
      field("constraints", &ScheduleConflictsRequest::constraints),
      field("existing", &ScheduleConflictsRequest::existing),
      field("horizon_start", &ScheduleConflictsRequest::horizon_start), field("days", &ScheduleConflictsRequest::days),
      field("timezone", &ScheduleConflictsRequest::timezone));
};
template <>
struct Fields<FindConflictsRequest> {
  static constexpr auto list =
      std::make_tuple(field("plans", &FindConflictsRequest::plans), field("focus", &FindConflictsRequest::focus));
};
}  // namespace tarvo::jsjson

namespace tarvo::desktop {

void BindEngineRules(Methods& m) {
  m.add("ApplyPatch", Bind([](ApplyPatchRequest r) { return engine::ApplyPatch(r.ops, r.state); }));
  m.add("ReschedulePinnedBlocks", Bind([](RescheduleRequest r) -> Result<RescheduleResult> {
          auto keep = engine::ReschedulePinnedBlocks(r.ops, r.before, r.after);
          if (!keep) return Fail(keep.error());
          return RescheduleResult{std::move(*keep)};
        }));
  m.add("BlockBusyCuts", Bind([](BusyCutsRequest r) { return engine::BlockBusyCuts(r.blocks, r.timezone); }));
  m.add("NowPastCut", Bind([](NowPastCutRequest r) {
          return engine::NowPastCut(r.timezone, r.horizon_start, r.horizon_days, r.now_ms);
        }));
  m.add("ScheduleConflicts", Bind([](ScheduleConflictsRequest r) {
          return engine::ScheduleConflicts(r.proposed, r.constraints, r.existing, r.horizon_start, r.days, r.timezone);
        }));
  m.add("FindConflicts", Bind([](FindConflictsRequest r) { return engine::FindConflicts(r.plans, r.focus); }));
}

}  // namespace tarvo::desktop
