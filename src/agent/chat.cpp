/*
 * Serves the chat endpoint and its cancel route. ServeHTTP checks the request in a fixed order:
 * method, size, body, configuration, request id. With a Journal, the first request for an id
 * starts a detached run that appends every frame to the journal. That request, and any later one
 * with the same id, then replays the journal and follows it live. Without a journal, or when Begin
 * fails with an unknown error, the turn writes straight to the client. CancelHTTP stops a run
 * registered in this process, or else marks an unfinished journalled run interrupted.
 */
#include "agent/chat.h"

#include <absl/cleanup/cleanup.h>

#include <exception>
#include <utility>

#include "agent/internal/request.h"
#include "base/signal.h"
#include "base/text.h"
#include "net/event_stream.h"

namespace tarvo::agent {

using namespace std::chrono_literals;
using internal::Refusal;

namespace {

// Interval of the event stream's heartbeat while frames are slow to come.
constexpr auto kHeartbeat = 5s;
// Past the turn's own budget, so the turn ends by its budget and still has
// time to say so.
constexpr auto kRunGrace = 5s;
// Each journal append gets its own limit, free of the run's cancellation.
constexpr auto kAppendLimit = 2s;
// Finish also ignores cancellation, so a cancelled or overrun run still records its end.
constexpr auto kFinishLimit = 3s;
// With a journal subscription, the wake signal is waited on at most this long before the journal
// is read again anyway.
constexpr auto kSubscribedPoll = 2s;
// Poll interval when the journal offers no subscription.
constexpr auto kPoll = 80ms;
// How long a cancel request waits for the run to end before answering.
constexpr auto kCancelWait = 2s;

void Refuse(net::Exchange& x, const Refusal& r) { x.respond(internal::Answer(r)); }

net::Answer MethodNotAllowed() {
  net::Answer a = internal::Answer(internal::kMethodNotAllowed);
  a.headers.push_back({"Allow", "POST"});
  return a;
}

// A RunMeta carrying only an error code, for runs that ended without a turn result.
RunMeta EndedWith(std::string error_code) {
  RunMeta m;
  m.ErrorCode = std::move(error_code);
  return m;
}

// Body of every successful cancel answer, encoded as {"ok":…,"status":…}.
struct cancelAnswer {
  bool ok = false;
  std::string status;
};

// Runs fn with a context of its own that has parent's values and the given
// time limit but not parent's cancellation.
template <class Fn>
auto WithLimit(const Context& parent, Context::Clock::duration limit, Fn&& fn) {
  // The cleanup calls cancel when fn returns, so the timer is released on every path.
  auto [ctx, cancel] = Context::WithTimeout(Context::WithoutCancel(parent), limit);
  absl::Cleanup release = cancel;
  return fn(ctx);
}

}  // namespace
}  // namespace tarvo::agent

template <>
struct tarvo::jsjson::Fields<tarvo::agent::cancelAnswer> {
  static constexpr auto list =
      std::make_tuple(field("ok", &agent::cancelAnswer::ok), field("status", &agent::cancelAnswer::status));
};

namespace tarvo::agent {

// A zero or negative Budget means 90 s; the detached run's context then gets 95 s with kRunGrace.
std::chrono::nanoseconds Chat::budget() const { return Budget < 1ns ? std::chrono::nanoseconds(90s) : Budget; }

std::string Chat::ownerOf(const Context& ctx) const { return OwnerFromContext ? OwnerFromContext(ctx) : ""; }

std::shared_ptr<log::Logger> Chat::logger() const { return Logger ? Logger : log::Default(); }

// Only the method is judged here; the body limit and the two prebuilt refusals are handed to the
// server.
net::Admission Chat::Admit(const net::RequestHead& head) const {
  if (head.method != "POST") return net::Admission::Refuse(MethodNotAllowed());
  return net::Admission::Accept(internal::kMaxBody, internal::Answer(internal::kBodyTooLarge),
                                internal::Answer(internal::kUnreadable));
}

void Chat::ServeHTTP(net::IncomingRequest& req, net::Exchange& x) const {
  if (req.method != "POST") return x.respond(MethodNotAllowed());
  // The server enforces the limit when Admit is mounted; this holds without.
  if (req.body.size() > internal::kMaxBody) return Refuse(x, internal::kBodyTooLarge);
  auto in = internal::ReadChatInput(req.body);
  if (!in) return Refuse(x, in.error());
  if (!Provider || !Turn) return Refuse(x, internal::kUnconfigured);
  if (auto refusal = internal::CheckRequestID(*in)) return Refuse(x, *refusal);

  const Context& ctx = x.context();
  if (Journal) {
    const std::string owner = ownerOf(ctx);
    const std::string id = in->request_id;
    // A success means the id is usable: true if this call created the run, false if one already
    // exists.
    auto started = Journal->Begin(ctx, id, in->conversation_id, owner);
    if (started) {
      // Only the creator starts the turn; a repeat request just replays and follows the existing
      // run.
      if (*started) startRun(ctx, owner, std::move(*in));
      return streamRun(x, id, owner);
    }
    if (Is(started.error(), ErrRunForbidden)) return Refuse(x, internal::kRunForbidden);
    if (Is(started.error(), ErrRequestConflict)) return Refuse(x, internal::kRequestConflict);
    // Any other Begin error is logged and the request falls through to direct mode below.
    logger()->error("agent_journal_begin", {{"request_id", id}, {"error", started.error()}});
  }
  serveDirect(x, std::move(*in));
}

void Chat::startRun(const Context& request_ctx, const std::string& owner, ChatInput in) const {
  // A client that goes away leaves the run going.
  auto [run_ctx, cancel] = Context::WithTimeout(Context::WithoutCancel(request_ctx), budget() + kRunGrace);
  const std::string id = in.request_id;
  // release removes the run from the registry and ends its done context; without Runs it does
  // nothing.
  std::function<void()> release = Runs ? Runs->Register(id, owner, cancel) : [] {};
  Chat self = *this;
  // The group holds the run, so the run must not hold the group.
  self.Detached = nullptr;
  // After the turn, release runs first so cancel waiters see the end, then cancel frees the run's
  // timer.
  const bool spawned =
      Detached->Spawn(cancel, [self = std::move(self), run_ctx, cancel, release, in = std::move(in)]() mutable {
        self.runJournalled(run_ctx, in);
        release();
        cancel();
      });
  // Spawn fails only once the group has been stopped.
  if (spawned) return;
  // Shutting down: the run is closed at once rather than left "running".
  const TurnResult end{"interrupted", EndedWith("canceled")};
  const Status st = WithLimit(request_ctx, kFinishLimit,
                              [&](const Context& c) { return Journal->Finish(c, id, end.state, end.meta); });
  if (!st) logger()->error("agent_journal_finish", {{"error", st.error()}});
  release();
  cancel();
}

void Chat::runJournalled(const Context& run_ctx, ChatInput& in) const {
  const std::string id = in.request_id;
  // Each frame is appended under its own 2 s limit; a failed append stops the turn.
  const Emit emit = [&](std::string_view frame) {
    return WithLimit(run_ctx, kAppendLimit, [&](const Context& c) { return Journal->Append(c, id, frame); });
  };
  TurnResult end;
  // Nothing catches above a detached run: a failing turn must not take the
  // process, and the other runs, with it.
  try {
    end = Turn(run_ctx, emit, *this, in);
  } catch (const std::exception& e) {
    logger()->error("agent_run_failed", {{"request_id", id}, {"error", e.what()}});
    // The run is still finished in the journal, so followers see an end rather than waiting
    // forever.
    end = TurnResult{"failed", EndedWith("internal_error")};
  }
  const Status st =
      WithLimit(run_ctx, kFinishLimit, [&](const Context& c) { return Journal->Finish(c, id, end.state, end.meta); });
  if (!st) logger()->error("agent_journal_finish", {{"error", st.error()}});
}

void Chat::streamRun(net::Exchange& x, const std::string& id, const std::string& owner) const {
  const Context& ctx = x.context();
  if (Observer) Observer->ObserveSubscriber(+1);
  absl::Cleanup unobserve = [this] {
    if (Observer) Observer->ObserveSubscriber(-1);
  };
  // The stream answers 202 before any frame is read.
  auto w = net::EventWriter::Start(x, 202);
  absl::Cleanup stop_heartbeat = w->Heartbeat(ctx, kHeartbeat);

  std::shared_ptr<Signal> wake;
  std::function<void()> unsubscribe;
  // Subscription is optional: only journals that implement Subscribable wake waiting followers.
  if (auto* s = dynamic_cast<Subscribable*>(Journal.get())) std::tie(wake, unsubscribe) = s->Subscribe(id);
  absl::Cleanup end_subscription = [&] {
    if (unsubscribe) unsubscribe();
  };

  // n counts frames already sent and is the read offset, so each frame is written exactly once.
  int64_t n = 0;
  for (;;) {
    auto read = Journal->Read(ctx, id, owner, n);
    if (!read) return;
    for (const std::string& frame : read->frames) {
      if (!w->Write(frame)) return;
      ++n;
    }
    // Checked after writing the batch, so the final frames reach the client before the stream
    // ends.
    if (read->finished) return;
    if (wake) {
      auto [tick, cancel] = Context::WithTimeout(ctx, kSubscribedPoll);
      wake->wait(tick);
      cancel();
    } else {
      ctx.Wait(kPoll);
    }
    // A client that went away ends only its own following, never the run.
    if (ctx.Done()) return;
  }
}

// The turn's result is dropped: with no journal there is no end to record.
void Chat::serveDirect(net::Exchange& x, ChatInput in) const {
  auto w = net::EventWriter::Start(x, 202);
  absl::Cleanup stop_heartbeat = w->Heartbeat(x.context(), kHeartbeat);
  const Emit emit = [&w](std::string_view frame) { return w->Write(frame); };
  // The request's context: a client that goes away ends the turn.
  (void)Turn(x.context(), emit, *this, in);
}

void Chat::CancelHTTP(net::IncomingRequest& req, net::Exchange& x, std::string_view raw_id) const {
  if (req.method != "POST") return x.respond(MethodNotAllowed());
  const std::string id(trim_space(raw_id));
  // The id is trimmed first, so a blank id is refused as empty.
  if (id.empty() || id.size() > internal::kMaxRequestIDBytes) return Refuse(x, internal::kBadCancelID);
  const Context& ctx = x.context();
  const std::string owner = ownerOf(ctx);

  // Without a registry the run counts as not found here, and the journal is tried instead.
  auto done = Runs ? Runs->Cancel(id, owner) : Result<Context>(Fail(ErrRunNotFound));
  if (done) {
    auto [wait, cancel] = Context::WithTimeout(ctx, kCancelWait);
    // OnDone calls cancel when the run ends, which ends the wait early; otherwise it lasts 2 s,
    // and the answer is the same either way.
    auto ended = done->OnDone(cancel);
    wait.Wait();
    cancel();
    return respondJSON(x, 200, cancelAnswer{true, "interrupted"});
  }
  if (Is(done.error(), ErrRunForbidden)) return Refuse(x, internal::kCancelForbidden);
  if (!Journal) return Refuse(x, internal::kNotRegistered);

  // Not running here: the run may belong to an earlier process.
  auto read = Journal->Read(ctx, id, owner, 0);
  if (!read) {
    if (Is(read.error(), ErrRunForbidden)) return Refuse(x, internal::kCancelForbidden);
    if (Is(read.error(), ErrRunNotFound)) return Refuse(x, internal::kNoSuchRun);
    return Refuse(x, internal::kReadStateFailed);
  }
  // Cancelling a finished run still succeeds, with a distinct status.
  if (read->finished) return respondJSON(x, 200, cancelAnswer{true, "already_finished"});
  // Recorded the same way as a run refused at shutdown: interrupted, with error code canceled.
  if (!Journal->Finish(ctx, id, "interrupted", EndedWith("canceled")))
    return Refuse(x, internal::kCancelFailed);
  respondJSON(x, 200, cancelAnswer{true, "interrupted"});
}

}  // namespace tarvo::agent
