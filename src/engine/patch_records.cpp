#include "engine/patch_records.h"

namespace tarvo::engine::internal {

ManualBlock blockToManual(const Block& b) {
  ManualBlock m;
  m.title = b.title;
  m.category = b.category;
  m.start_utc = b.start_utc;
  m.end_utc = b.end_utc;
  m.priority = b.priority;
  m.pinned = b.pinned;
  m.notes = b.notes;
  m.recurrence_weekday = b.recurrence_weekday;
  m.unavailable_date = b.unavailable_date;
  m.origin = b.origin;
  m.task_key = b.task_key;
  m.parallel_with = b.parallel_with;
  m.status = b.status;
  m.completed_at = b.completed_at;
  m.actual_duration_min = b.actual_duration_min;
  m.progress_updated_at = b.progress_updated_at;
  return m;
}

TaskDef taskCopyForUndo(const TaskDef& t) {
  TaskDef c;
  c.key = t.key;
  c.title = t.title;
  c.category = t.category;
  c.duration_min = t.duration_min;
  c.frequency = t.frequency;
  c.priority = t.priority;
  c.splittable = t.splittable;
  c.preferred_period = t.preferred_period;
  c.notes = t.notes;
  c.sort_order = t.sort_order;
  c.weekdays = t.weekdays;
  return c;
}

}  // namespace tarvo::engine::internal
