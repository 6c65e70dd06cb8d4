/*
 * Turns a JSON script into three queues of fake-server replies and hands them out one per request.
 * Parse decodes the text into private mirror structs, which are registered with jsjson through the
 * Fields specializations. Build then checks each scripted reply and replays its steps as calls on
 * a Reply, and Fill queues the results under path names such as "main[2]". At serve time, next
 * classifies the request by its system message and pops from the matching queue under the mutex.
 * An empty queue answers with a 500.
 */
#include "fakes/model_script.h"

#include <optional>
#include <vector>

#include "jsjson/codec.h"

namespace tarvo::fakes {
namespace {

// index is optional so the tool-call chunk can omit it. Empty id and name are passed on, and
// Reply::toolCall omits them.
struct ScriptToolCall {
  std::optional<int64_t> index;
  std::string id;
  std::string name;
  std::string arguments;
};

struct ScriptStep {
  std::optional<std::string> text;
  std::optional<std::string> reasoning;
  std::optional<ScriptToolCall> tool_call;
  // usage stays as raw JSON text and is forwarded verbatim. Empty text means the step has no
  // usage.
  jsjson::Raw usage;
  // Zero and false act as "absent" for the last three fields. So {"pause_ms":0} counts as a step
  // that does nothing and is rejected.
  int64_t pause_ms = 0;
  bool drop = false;
  bool done = false;
};

struct ScriptReply {
  // status defaults to 200, so a reply given only as steps is streamed.
  int64_t status = 200;
  std::vector<ScriptStep> steps;
  std::string body;
};

struct Script {
  std::vector<ScriptReply> router;
  std::vector<ScriptReply> research;
  std::vector<ScriptReply> main;
};

struct SentMessage {
  std::string role;
  // Content is kept raw because it may not be a string. It is decoded as a string only in
  // KindOfCall.
  jsjson::Raw content;
};
struct SentBody {
  std::vector<SentMessage> messages;
};

}  // namespace
}  // namespace tarvo::fakes

namespace tarvo::jsjson {
template <>
struct Fields<fakes::ScriptToolCall> {
  using T = fakes::ScriptToolCall;
  static constexpr auto list = std::make_tuple(field("index", &T::index), field("id", &T::id),
                                               field("name", &T::name), field("arguments", &T::arguments));
};
template <>
struct Fields<fakes::ScriptStep> {
  using T = fakes::ScriptStep;
  static constexpr auto list =
      std::make_tuple(field("text", &T::text), field("reasoning", &T::reasoning), field("tool_call", &T::tool_call),
                      field("usage", &T::usage), field("pause_ms", &T::pause_ms), field("drop", &T::drop),
                      field("done", &T::done));
};
template <>
struct Fields<fakes::ScriptReply> {
  using T = fakes::ScriptReply;
  static constexpr auto list =
      std::make_tuple(field("status", &T::status), field("steps", &T::steps), field("body", &T::body));
};
template <>
struct Fields<fakes::Script> {
  using T = fakes::Script;
  static constexpr auto list =
      std::make_tuple(field("router", &T::router), field("research", &T::research), field("main", &T::main));
};
template <>
struct Fields<fakes::SentMessage> {
  using T = fakes::SentMessage;
  static constexpr auto list = std::make_tuple(field("role", &T::role), field("content", &T::content));
};
template <>
struct Fields<fakes::SentBody> {
  static constexpr auto list = std::make_tuple(field("messages", &fakes::SentBody::messages));
};
}  // namespace tarvo::jsjson

namespace tarvo::fakes {
namespace {

// Longer pauses only keep a test waiting for nothing.
constexpr int64_t kMaxPauseMs = 10 * 60 * 1000;

// Turns one scripted reply into a Reply. where is the path used in errors, for example
// "main[2].steps[0]: a step does exactly one thing". A non-200 reply keeps its body with the
// default JSON content type. A 200 reply streams only its steps.
Result<Reply> Build(const ScriptReply& r, const std::string& where) {
  if (r.status < 100 || r.status > 599) return Fail(where + ": status out of range");
  if (r.status != 200) {
    if (!r.steps.empty()) return Fail(where + ": only a 200 answer has steps");
    return Reply::Status(static_cast<int>(r.status), r.body);
  }
  if (!r.body.empty()) return Fail(where + ": a 200 answer is streamed from its steps, not a body");
  Reply out = Reply::Stream();
  for (size_t i = 0; i < r.steps.size(); ++i) {
    const ScriptStep& s = r.steps[i];
    const std::string at = where + ".steps[" + std::to_string(i) + "]";
    // The booleans add 0 or 1. For example, {"text":"a","done":true} gives 2 and {} gives 0, and
    // both fail the check below.
    const int kinds = s.text.has_value() + s.reasoning.has_value() + s.tool_call.has_value() +
                      !s.usage.text.empty() + (s.pause_ms != 0) + s.drop + s.done;
    if (kinds != 1) return Fail(at + ": a step does exactly one thing");
    if (s.text) out.text(*s.text);
    if (s.reasoning) out.reasoning(*s.reasoning);
    if (s.tool_call) {
      const ScriptToolCall& c = *s.tool_call;
      // The 64-bit index is narrowed to int.
      out.toolCall(c.index ? std::optional<int>(static_cast<int>(*c.index)) : std::nullopt, c.id, c.name,
                   c.arguments);
    }
    if (!s.usage.text.empty()) {
      // Only the first character is checked. Usage written as a JSON string or number starts with
      // something else and is rejected.
      if (s.usage.text.front() != '{') return Fail(at + ": usage is an object");
      out.usage(s.usage.text);
    }
    if (s.pause_ms != 0) {
      // Pauses are limited to the range 1 ms to ten minutes; a negative pause fails.
      if (s.pause_ms < 0 || s.pause_ms > kMaxPauseMs) return Fail(at + ": pause_ms out of range");
      out.pause(std::chrono::milliseconds(s.pause_ms));
    }
    if (s.drop) out.drop();
    if (s.done) out.done();
  }
  return out;
}

// Stops at the first reply that fails and returns its error. Replies queued before it are dropped
// along with the half-built model in Parse.
Status Fill(std::deque<Reply>& queue, const std::vector<ScriptReply>& replies, std::string_view name) {
  for (size_t i = 0; i < replies.size(); ++i)
    queue.push_back(TARVO_TRY(Build(replies[i], std::string(name) + "[" + std::to_string(i) + "]")));
  return {};
}

}  // namespace

// Falls back to Main when the body cannot be decoded, has no messages, or its first message is not
// a system one. Content that is not a JSON string decodes to "" and also gives Main.
CallKind KindOfCall(std::string_view request_body) {
  auto body = jsjson::Decode<SentBody>(request_body);
  if (!body || body->messages.empty() || body->messages.front().role != "system") return CallKind::Main;
  const std::string system = jsjson::Decode<std::string>(body->messages.front().content.text).value_or("");
  // The router check comes first, so a system prompt that matches both checks counts as Router.
  if (system.find("「路由器」") != std::string::npos) return CallKind::Router;
  // The research text must start the prompt; it is not enough for it to appear somewhere inside.
  if (system.starts_with("你是资料检索助手")) return CallKind::Research;
  return CallKind::Main;
}

Result<ScriptedModel> ScriptedModel::Parse(std::string_view script) {
  Script s = TARVO_TRY(jsjson::Decode<Script>(script));
  ScriptedModel m;
  // The lists are filled in the order router, research, main, so a fault in router is reported
  // even when main also has one.
  TARVO_TRY(Fill(m.router_, s.router, "router"));
  TARVO_TRY(Fill(m.research_, s.research, "research"));
  TARVO_TRY(Fill(m.main_, s.main, "main"));
  return m;
}

// Written by hand because std::mutex cannot move. The new object gets a fresh mutex. The source's
// mutex is not taken, so the source must not be serving next during the move.
ScriptedModel::ScriptedModel(ScriptedModel&& other) noexcept
    : router_(std::move(other.router_)), research_(std::move(other.research_)), main_(std::move(other.main_)) {}

Reply ScriptedModel::next(const ReceivedRequest& request) {
  // Classifying the request only reads it, so this happens before the lock is taken.
  const CallKind kind = KindOfCall(request.body);
  std::lock_guard lock(mu_);
  std::deque<Reply>& queue = kind == CallKind::Router ? router_ : kind == CallKind::Research ? research_ : main_;
  const char* name = kind == CallKind::Router ? "router" : kind == CallKind::Research ? "research" : "main";
  // Nothing refills a queue. Once a list has run out, every later call of that kind gets this 500.
  if (queue.empty())
    return Reply::Status(500, std::string(R"({"error":{"message":"the script has no more )") + name + R"( answers"}})");
  Reply r = std::move(queue.front());
  queue.pop_front();
  return r;
}

}  // namespace tarvo::fakes
