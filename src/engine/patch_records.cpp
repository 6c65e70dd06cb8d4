/*
 * Builds records kept for undo: a ManualBlock from the BlockBody part of a Block, and a TaskDef
 * copy that carries only the fields assigned below.
 */
#include "engine/internal/patch_records.h"

namespace tarvo::engine::internal {

ManualBlock blockToManual(const Block& b) { return ManualBlock{static_cast<const BlockBody&>(b)}; }

// Fields not assigned here, such as earliest_start and deadline, keep their default values in the
// copy.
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
