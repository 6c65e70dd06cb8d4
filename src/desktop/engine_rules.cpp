// The engine's rules bound for the page. Each takes one request object: the
// JSON that the engine tool's command of the same rule reads.
#include "desktop/app.h"
#include "engine/apply_patch.h"
#include "engine/calendar.h"
#include "engine/conflicts.h"
#include "engine/requests.h"
#include "engine/reschedule.h"

namespace tarvo::desktop {

void BindEngineRules(Methods& m) {
  using namespace engine;
  m.add("ApplyPatch", Bind([](ApplyPatchRequest r) { return ApplyPatch(r.ops, r.state); }));
  m.add("ReschedulePinnedBlocks", Bind([](RescheduleRequest r) -> Result<RescheduleResult> {
          auto keep = ReschedulePinnedBlocks(r.ops, r.before, r.after);
          if (!keep) return Fail(keep.error());
          return RescheduleResult{std::move(*keep)};
        }));
  m.add("BlockBusyCuts", Bind([](BusyCutsRequest r) { return BlockBusyCuts(r.blocks, r.timezone); }));
  m.add("NowPastCut",
        Bind([](NowPastCutRequest r) { return NowPastCut(r.timezone, r.horizon_start, r.horizon_days, r.now_ms); }));
  m.add("ScheduleConflicts", Bind([](ScheduleConflictsRequest r) {
          return ScheduleConflicts(r.proposed, r.constraints, r.existing, r.horizon_start, r.days, r.timezone);
        }));
  m.add("FindConflicts", Bind([](FindConflictsRequest r) { return FindConflicts(r.plans, r.focus); }));
}

}  // namespace tarvo::desktop
