// A submission tool's arguments as the artifact they stand for.
#include <array>
#include <span>
#include <utility>

#include "agent/internal/artifact.h"

namespace tarvo::agent {

using namespace internal;

namespace {

std::string_view KindOfTool(std::string_view tool) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kTools = {{
      {kSubmitPlan, kConstraintSet},
      {kAskQuestions, kQuestionCard},
      {kProposePatch, kPatch},
  }};
  for (const auto& [name, kind] : kTools)
    if (name == tool) return kind;
  return {};
}

// The lists an envelope must carry, never null.
std::span<const std::string_view> RequiredLists(std::string_view kind) {
  static constexpr std::array<std::string_view, 2> kSet = {"constraints", "clarifications_needed"};
  static constexpr std::array<std::string_view, 1> kOps = {"ops"};
  if (kind == kConstraintSet) return kSet;
  if (kind == kPatch) return kOps;
  return {};
}

}  // namespace

namespace {

// The object completed into an envelope of the kind: its type set, its
// required lists present and never null.
std::string Envelope(RawObject obj, std::string_view kind) {
  obj["type"] = jsjson::Raw{jsjson::Marshal(std::string(kind)).value_or("null")};
  for (std::string_view key : RequiredLists(kind)) {
    auto it = FindKey(obj, key);
    if (it == obj.end())
      obj[std::string(key)] = jsjson::Raw{"[]"};
    else if (it->second.text == "null")
      it->second.text = "[]";
  }
  return EncodeObject(obj);
}

// Without a kind of its own, an object with operations is a patch.
std::string_view KindByShape(RawObject& obj) { return FindKey(obj, "ops") != obj.end() ? kPatch : kConstraintSet; }

}  // namespace

Result<std::string> submissionRaw(std::string_view tool, std::string_view args) {
  auto obj = ReadObject(args);
  if (!obj) return Fail(ErrArgsNotObject);
  std::string_view kind = KindOfTool(tool);
  if (kind.empty()) kind = KindByShape(*obj);
  return Envelope(std::move(*obj), kind);
}

Result<std::string> previewRaw(std::string_view artifact) {
  auto obj = ReadObject(artifact);
  if (!obj) return Fail(ErrArgsNotObject);
  std::string own;
  if (auto it = FindKey(*obj, "type"); it != obj->end()) own = jsjson::Decode<std::string>(it->second.text).value_or("");
  const std::string kind = own.empty() ? std::string(KindByShape(*obj)) : own;
  return Envelope(std::move(*obj), kind);
}

}  // namespace tarvo::agent
