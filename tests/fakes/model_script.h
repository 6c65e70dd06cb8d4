// Conversations for the fake model service, written as JSON so that
// browser tests and people can script a model without C++:
//
//   {"router":   [REPLY, …],   answers to router calls, in order
//    "research": [REPLY, …],   answers to web-research calls
//    "main":     [REPLY, …]}   answers to every other call
//
//   REPLY = {"status": 200, "steps": [STEP, …]}      a streamed answer
//         | {"status": 503, "body": "…"}             any other answer
//   STEP  = {"text": "…"} | {"reasoning": "…"}
//         | {"tool_call": {"index": 0, "id": "c1", "name": "submit_plan", "arguments": "{…}"}}
//         | {"usage": {"prompt_tokens": 9, "completion_tokens": 3}}
//         | {"pause_ms": 30000}    a stall when long
//         | {"drop": true}         the connection closed mid-answer
//         | {"done": true}         "data: [DONE]"
//
// Calls are told apart by the system message the agent sends: the router's
// and the research call's are their own. A call whose list has run out gets
// a 500 saying so. One script is read once and then only played; a
// ScriptedModel is safe for concurrent use.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fakes/openai_server.h"

namespace tarvo::fakes {

enum class CallKind { Router, Research, Main };

// The kind of a chat-completion request body; Main when it cannot be read.
CallKind KindOfCall(std::string_view request_body);

class ScriptedModel {
 public:
  // Fails with a message naming the first thing wrong in the script.
  static Result<ScriptedModel> Parse(std::string_view script);

  ScriptedModel(ScriptedModel&& other) noexcept;
  // The next reply for the request.
  Reply next(const ReceivedRequest& request);

 private:
  ScriptedModel() = default;
  std::mutex mu_;
  std::deque<Reply> router_, research_, main_;
};

}  // namespace tarvo::fakes
