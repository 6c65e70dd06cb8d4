// Records as maps of raw JSON fields, and the copies patches are made of.
// These raise InvalidInput; ApplyPatch turns that into an error.
#pragma once

#include <map>
#include <string>

#include "engine/internal/invalid_input.h"
#include "engine/patch.h"
#include "engine/types.h"
#include "jsjson/codec.h"

namespace tarvo::engine::internal {

// JSON key -> raw JSON text, as the record encodes (empty optional fields
// are absent).
using RawFields = RawValues;

template <class T>
RawFields toFields(const T& rec) {
  auto json = jsjson::Marshal(rec);
  if (!json) RaiseInvalid(json.error().text());
  auto fields = jsjson::Decode<Patch>(*json);
  if (!fields) RaiseInvalid(fields.error().text());
  return std::move(fields->values);
}

// Raises "patch produced an invalid value: %v" when the fields do not make a T.
template <class T>
T fromFields(const RawFields& fields) {
  auto json = jsjson::Marshal(Patch{fields});
  if (!json) RaiseInvalid("patch produced an invalid value: " + json.error().text());
  auto rec = jsjson::Decode<T>(*json);
  if (!rec) RaiseInvalid("patch produced an invalid value: " + rec.error().text());
  return std::move(*rec);
}

// Applies the patch to the record's fields; the inverse patch gets each
// patched key's previous raw value, or null when the key was absent.
template <class T>
T FieldPatch(const T& rec, const Patch& patch, Patch& inverse) {
  RawFields fields = toFields(rec);
  for (const auto& [key, value] : patch.values) {
    auto it = fields.find(key);
    inverse.values.insert_or_assign(key, it == fields.end() ? "null" : it->second);
    if (value == "null")
      fields.erase(key);
    else
      fields.insert_or_assign(key, value);
  }
  return fromFields<T>(fields);
}

// Every field of the block but its id.
ManualBlock blockToManual(const Block& b);

// The task as an undo re-adds it: without its day bounds and dependencies.
TaskDef taskCopyForUndo(const TaskDef& t);

}  // namespace tarvo::engine::internal
