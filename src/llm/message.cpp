/*
 * Writes Message and ToolSpec as JSON objects through Writer, passing their raw JSON members
 * through Compact first.
 */
#include "llm/message.h"

#include "jsjson/compact.h"

namespace tarvo::jsjson {

namespace {

// Raw members go out compacted; a value that is not JSON fails the encoding
// instead of corrupting the request.
void write_raw(Writer& w, const std::string& raw) {
  // Empty text is written as null. On a Compact failure, null still fills the value's place, so
  // keys and commas stay balanced while w.error() reports the failure.
  if (raw.empty()) {
    w.null();
    return;
  }
  auto compact = Compact(raw);
  if (!compact) {
    w.fail(compact.error());
    w.null();
    return;
  }
  w.raw(*compact);
}

}  // namespace

void Codec<llm::Message>::write(Writer& w, const llm::Message& m) {
  w.begin_object();
  w.key("role");
  w.string(m.Role);
  w.key("content");
  if (m.Content.empty() && !m.ToolCalls.empty())
    w.null();
  else
    w.string(m.Content);
  if (!m.ToolCalls.empty()) {
    w.key("tool_calls");
    Write(w, m.ToolCalls);
  }
  if (!m.ToolCallID.empty()) {
    w.key("tool_call_id");
    w.string(m.ToolCallID);
  }
  if (!m.Reasoning.empty()) {
    w.key("reasoning_content");
    w.string(m.Reasoning);
  }
  if (!m.ServerToolCalls.empty()) {
    w.key("server_tool_calls");
    write_raw(w, m.ServerToolCalls);
  }
  w.end_object();
}

// Keys go out in alphabetical order at both levels; an empty Parameters becomes null.
void Codec<llm::ToolSpec>::write(Writer& w, const llm::ToolSpec& t) {
  w.begin_object();
  w.key("function");
  w.begin_object();
  w.key("description");
  w.string(t.Description);
  w.key("name");
  w.string(t.Name);
  w.key("parameters");
  write_raw(w, t.Parameters);
  w.end_object();
  w.key("type");
  w.string("function");
  w.end_object();
}

}  // namespace tarvo::jsjson
