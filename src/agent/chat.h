// The planning agent's chat endpoint: one chat message POSTed with its
// context, answered with an event stream of frames while the turn works.
//
// Used by the desktop's agent server, which builds a Chat value, copies it
// for every request and mounts it behind its own checks:
//
//   agent::Chat chat;                    // Provider, Router, MaxTokens, Journal, Turn
//   admit:  return chat.Admit(head);     // after its own checks (Host, token, preflight)
//   serve:  chat.ServeHTTP(req, x);
//   shutdown: stop the server, then chat.Detached->Stop(), then close the store.
//
// With a journal every frame is appended to it and the turn runs detached
// from the request, so a client that comes back with the same request id
// gets the whole run again and then follows it live; the run ends only by
// itself, by its time limit or by CancelHTTP. Without one (direct mode) the
// frames go straight to the client and the turn ends with the request.
//
// A Chat is a value whose parts are shared and safe for concurrent use:
// ServeHTTP and CancelHTTP may run on any number of threads at once, on one
// value or on copies. Changing a member while requests run is not safe;
// build a new value instead (copies keep sharing Runs and Detached).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include "agent/journal.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/random.h"
#include "engine/types.h"
#include "jsjson/codec.h"
#include "llm/provider.h"
#include "net/server.h"

namespace tarvo::agent {

// One earlier message of the conversation.
struct HistoryEntry {
  std::string role;
  std::string content;
};

// The conversation notes the router keeps from turn to turn.
struct convNotes {
  std::vector<std::string> confirmed;
  std::vector<std::string> rejected;
  std::vector<std::string> open;
  std::vector<std::string> prefs;
};

// A start time the user demanded for the plan's tasks: weekly (weekday,
// 0 = Sunday) or on one date, never both once the router's answer is cleaned.
struct timeSlot {
  std::optional<int64_t> weekday;
  std::string date;   // YYYY-MM-DD
  std::string start;  // HH:mm
};

// Hard time limits the user stated, in minutes.
struct userLimits {
  std::optional<int64_t> daily_max_min;    // all of the plan's tasks in one day
  std::optional<int64_t> session_max_min;  // one continuous session
  bool empty() const { return !daily_max_min && !session_max_min; }
};

// The request body. Keys match without regard to letter case; other keys
// are ignored. What the router extracts during the turn (time slots, limits)
// becomes further members that the field table leaves out, so they are
// never read from the body.
struct ChatInput {
  std::string text;  // trimmed by ServeHTTP
  std::string request_id;
  std::string conversation_id;
  double seq_base = 0;
  std::string today;
  std::string timezone;
  std::optional<engine::PlanState> plan;
  std::vector<engine::PlanState> plans;
  std::vector<engine::Block> shared_blocks;
  std::string habits;
  std::string learned;
  std::vector<HistoryEntry> history;
  std::optional<convNotes> notes;
  std::vector<timeSlot> slots;
  userLimits limits;
};

// The frames of a turn; each one's JSON members in this order.
struct accepted {
  std::string request_id;
  std::string conversation_id;
  int64_t seq = 0;
};
struct progress {
  int64_t seq = 0;
  std::string tool;  // "Thinking", "WebSearch", "ModelSwitch"
};
struct notesFrame {
  int64_t seq = 0;
  convNotes notes;
};
struct delta {
  int64_t seq = 0;
  std::string text;
  int64_t attempt = 0;
};
struct artifactFrame {
  int64_t seq = 0;
  std::string kind;  // "constraint_set", "patch", "question_card"
  jsjson::Raw payload;
  jsjson::Raw preview;  // left out when empty
};
struct errorFrame {
  int64_t seq = 0;
  std::string code;
  std::string message;
  std::string diagnostic_id;
};
struct statusFrame {
  int64_t seq = 0;
  std::string state;  // "completed", "failed", "interrupted"
};
struct doneFrame {
  int64_t seq = 0;
};

// Told about runs, clients and tools; called from many threads at once.
class Observer {
 public:
  virtual ~Observer() = default;
  // Once per run, at its end.
  virtual void ObserveRun(std::string_view state, int attempts, const RunMeta& meta) = 0;
  // +1 when a client starts following a journalled run, -1 when it stops.
  virtual void ObserveSubscriber(int delta) = 0;
  // After every planner tool call.
  virtual void ObserveTool(std::string_view tool, std::chrono::nanoseconds took, bool failed) = 0;
};

// The runs going in this process, by request id, so they can be cancelled.
// Safe for concurrent use; cancel functions and done contexts are called
// outside its lock.
class RunRegistry {
 public:
  // Stores the run (replacing one under the same id) and returns the
  // function that removes it again, if it is still the one stored, and ends
  // its done context; the function acts once. With an empty id or no cancel
  // function nothing is stored and the function does nothing. The registry
  // must outlive the functions it returns.
  std::function<void()> Register(std::string_view id, std::string_view owner, std::function<void()> cancel);
  // Calls the run's cancel function and returns a context that is done once
  // the run has ended. ErrRunNotFound, or ErrRunForbidden when the run has
  // an owner other than owner.
  Result<Context> Cancel(std::string_view id, std::string_view owner);

 private:
  struct Run;
  absl::Mutex mu_;
  std::map<std::string, std::shared_ptr<Run>, std::less<>> runs_ ABSL_GUARDED_BY(mu_);
};

// The threads of detached runs. Safe for concurrent use.
class RunGroup {
 public:
  RunGroup() = default;
  ~RunGroup() { Stop(); }
  RunGroup(const RunGroup&) = delete;
  RunGroup& operator=(const RunGroup&) = delete;

  // Runs run on a thread of its own; cancel must make it end soon. False,
  // and nothing run, once Stop has been called.
  bool Spawn(std::function<void()> cancel, std::function<void()> run);
  // Cancels every run still going and joins every thread; later Spawn calls
  // fail. Must not be called from a run.
  void Stop();

 private:
  struct Member;
  absl::Mutex mu_;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Member>> members_ ABSL_GUARDED_BY(mu_);
};

// Takes one encoded frame; an error stops the turn.
using Emit = std::function<Status(std::string_view frame)>;

struct TurnResult {
  std::string state;  // "completed", "failed" or "interrupted"
  RunMeta meta;
};

struct Chat;
struct RouteTurnResult;
struct toolEnv;
struct GenerateResult;
struct ResearchResult;
// One chat turn from the "accepted" frame to "done", run in ctx. It may
// change the input (normalising it, adding what the router found).
using TurnFn = std::function<TurnResult(const Context& ctx, const Emit& emit, const Chat& chat, ChatInput& in)>;

// The handler's configuration; every member may be empty.
struct Chat {
  llm::ProviderPtr Provider;  // none: every request is refused with 503
  llm::ProviderPtr Router;    // none: no router turn
  std::shared_ptr<agent::Journal> Journal;  // none: direct mode, no resumption
  std::shared_ptr<RunRegistry> Runs;        // none: runs cannot be cancelled
  std::function<std::string(const Context&)> OwnerFromContext;  // none: owner ""
  std::shared_ptr<agent::Observer> Observer;
  std::shared_ptr<log::Logger> Logger;  // none: the process default
  std::function<std::chrono::system_clock::time_point()> Now;  // none: the system clock
  std::chrono::nanoseconds Budget{0};  // the turn's time; below 1 ns: 90 s
  int64_t MaxTokens = 0;               // 0: the provider's default
  // The turn pipeline; none: refused with 503 like a missing Provider.
  TurnFn Turn;
  // The detached journalled runs. Every value the owner builds must share
  // one group, and the owner stops it at shutdown once no request can
  // arrive any more, before the journal's store closes.
  std::shared_ptr<RunGroup> Detached = std::make_shared<RunGroup>();

  // For the server's admit(): a method other than POST is answered at once;
  // a body over 256 KiB gets the 413 answer without being read, one that
  // cannot be read (a broken chunk) the 400 answer.
  net::Admission Admit(const net::RequestHead& head) const;
  // The chat endpoint.
  void ServeHTTP(net::IncomingRequest& req, net::Exchange& x) const;
  // Cancels the run named id (taken from the route by the mounting server).
  void CancelHTTP(net::IncomingRequest& req, net::Exchange& x, std::string_view id) const;

  std::chrono::nanoseconds budget() const;
  std::string ownerOf(const Context& ctx) const;
  std::shared_ptr<log::Logger> logger() const;

  // The turn pipeline: routes, researches, generates up to three attempts,
  // validates and emits every frame from "accepted" to "done". Normalises
  // in and adds what the router found. What Turn is set to where a model is
  // configured.
  TurnResult run(const Context& ctx, const Emit& emit, ChatInput& in) const;
  // One attempt against Provider: the tool loop with the planner tools when
  // env is given, submissions checked on the spot. on_event gets the
  // model's events and on_progress the tool labels, both on the calling
  // thread.
  GenerateResult generate(const Context& ctx, const toolEnv* env, const llm::EventFn& on_event,
                          const std::function<void(std::string_view label)>& on_progress,
                          const llm::Request& req) const;
  // Current outside facts for a planning turn, from a web-enabled call.
  ResearchResult research(const Context& ctx, const ChatInput& in) const;

 private:
  void startRun(const Context& request_ctx, const std::string& owner, ChatInput in) const;
  void runJournalled(const Context& run_ctx, ChatInput& in) const;
  void streamRun(net::Exchange& x, const std::string& id, const std::string& owner) const;
  void serveDirect(net::Exchange& x, ChatInput in) const;
  // The router's verdict on the message with the call's usage; without a
  // Router the empty route, not ok.
  RouteTurnResult routeTurn(const Context& ctx, const ChatInput& in) const;
};

// A random version-4 UUID in lower case: request and diagnostic ids.
inline std::string newID() { return new_uuid_v4(); }

// {"error":{"code":…,"diagnostic_id":…,"message":…}} and a line feed, as
// application/json, with a fresh diagnostic id.
net::Answer errorAnswer(int status, std::string_view code, std::string_view message);
void respondError(net::Exchange& x, int status, std::string_view code, std::string_view message);

// The JSON of v and a line feed, as application/json.
template <class T>
net::Answer jsonAnswer(int status, const T& v) {
  // Only a NaN fails to encode, and no answer of ours carries one.
  std::string body = jsjson::Marshal(v).value_or(std::string());
  body.push_back('\n');
  return net::Answer{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}
template <class T>
void respondJSON(net::Exchange& x, int status, const T& v) {
  x.respond(jsonAnswer(status, v));
}

}  // namespace tarvo::agent

namespace tarvo::jsjson {

template <>
struct Fields<agent::HistoryEntry> {
  static constexpr auto list = std::make_tuple(field("role", &agent::HistoryEntry::role),
                                               field("content", &agent::HistoryEntry::content));
};

template <>
struct Fields<agent::convNotes> {
  static constexpr auto list =
      std::make_tuple(field("confirmed", &agent::convNotes::confirmed), field("rejected", &agent::convNotes::rejected),
                      field("open", &agent::convNotes::open), field("prefs", &agent::convNotes::prefs));
};

template <>
struct Fields<agent::timeSlot> {
  static constexpr auto list = std::make_tuple(field("weekday", &agent::timeSlot::weekday, OmitEmpty),
                                               field("date", &agent::timeSlot::date, OmitEmpty),
                                               field("start", &agent::timeSlot::start));
};

template <>
struct Fields<agent::userLimits> {
  static constexpr auto list =
      std::make_tuple(field("daily_max_min", &agent::userLimits::daily_max_min, OmitEmpty),
                      field("session_max_min", &agent::userLimits::session_max_min, OmitEmpty));
};

template <>
struct Fields<agent::ChatInput> {
  static constexpr auto list = std::make_tuple(
      field("text", &agent::ChatInput::text), field("request_id", &agent::ChatInput::request_id),
      field("conversation_id", &agent::ChatInput::conversation_id), field("seq_base", &agent::ChatInput::seq_base),
      field("today", &agent::ChatInput::today), field("timezone", &agent::ChatInput::timezone),
      field("plan", &agent::ChatInput::plan), field("plans", &agent::ChatInput::plans),
      field("sharedBlocks", &agent::ChatInput::shared_blocks), field("habits", &agent::ChatInput::habits),
      field("learned", &agent::ChatInput::learned), field("history", &agent::ChatInput::history),
      field("notes", &agent::ChatInput::notes));
};

template <>
struct Fields<agent::accepted> {
  static constexpr auto list =
      std::make_tuple(field("request_id", &agent::accepted::request_id),
                      field("conversation_id", &agent::accepted::conversation_id), field("seq", &agent::accepted::seq));
};

template <>
struct Fields<agent::progress> {
  static constexpr auto list =
      std::make_tuple(field("seq", &agent::progress::seq), field("tool", &agent::progress::tool));
};

template <>
struct Fields<agent::notesFrame> {
  static constexpr auto list =
      std::make_tuple(field("seq", &agent::notesFrame::seq), field("notes", &agent::notesFrame::notes));
};

template <>
struct Fields<agent::delta> {
  static constexpr auto list = std::make_tuple(field("seq", &agent::delta::seq), field("text", &agent::delta::text),
                                               field("attempt", &agent::delta::attempt));
};

template <>
struct Fields<agent::artifactFrame> {
  static constexpr auto list =
      std::make_tuple(field("seq", &agent::artifactFrame::seq), field("kind", &agent::artifactFrame::kind),
                      field("payload", &agent::artifactFrame::payload),
                      field("preview", &agent::artifactFrame::preview, OmitEmpty));
};

template <>
struct Fields<agent::errorFrame> {
  static constexpr auto list =
      std::make_tuple(field("seq", &agent::errorFrame::seq), field("code", &agent::errorFrame::code),
                      field("message", &agent::errorFrame::message),
                      field("diagnostic_id", &agent::errorFrame::diagnostic_id));
};

template <>
struct Fields<agent::statusFrame> {
  static constexpr auto list =
      std::make_tuple(field("seq", &agent::statusFrame::seq), field("state", &agent::statusFrame::state));
};

template <>
struct Fields<agent::doneFrame> {
  static constexpr auto list = std::make_tuple(field("seq", &agent::doneFrame::seq));
};

}  // namespace tarvo::jsjson
