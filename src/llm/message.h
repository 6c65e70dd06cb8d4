// The conversation records sent to a model and their JSON wire form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jsjson/codec.h"

namespace tarvo::llm {

using Role = std::string;
inline constexpr std::string_view RoleSystem = "system";
inline constexpr std::string_view RoleUser = "user";
inline constexpr std::string_view RoleAssistant = "assistant";
inline constexpr std::string_view RoleTool = "tool";

struct FunctionCall {
  std::string Name{};
  std::string Arguments{};  // the model's JSON text, never parsed here
  bool operator==(const FunctionCall&) const = default;
};

struct ToolCall {
  std::string ID{};
  std::string Type{};
  FunctionCall Function{};
  bool operator==(const ToolCall&) const = default;
};

struct Message {
  llm::Role Role{};
  std::string Content{};
  std::vector<ToolCall> ToolCalls{};
  std::string ToolCallID{};
  std::string Reasoning{};
  std::string ServerToolCalls{};  // raw JSON, kept verbatim; empty: none
};

struct ToolSpec {
  std::string Name{};
  std::string Description{};
  std::string Parameters{};  // a JSON Schema object, raw
};

}  // namespace tarvo::llm

namespace tarvo::jsjson {

template <>
struct Fields<llm::FunctionCall> {
  static constexpr auto list =
      std::make_tuple(field("name", &llm::FunctionCall::Name), field("arguments", &llm::FunctionCall::Arguments));
};

template <>
struct Fields<llm::ToolCall> {
  static constexpr auto list = std::make_tuple(field("id", &llm::ToolCall::ID), field("type", &llm::ToolCall::Type),
                                               field("function", &llm::ToolCall::Function));
};

// "content" is null exactly when it is empty and tool calls are present;
// the optional members are left out when empty.
template <>
struct Codec<llm::Message> {
  static void write(Writer& w, const llm::Message& m);
  static bool empty(const llm::Message&) { return false; }
};

// {"function":{"description":…,"name":…,"parameters":…},"type":"function"}
template <>
struct Codec<llm::ToolSpec> {
  static void write(Writer& w, const llm::ToolSpec& t);
  static bool empty(const llm::ToolSpec&) { return false; }
};

}  // namespace tarvo::jsjson
