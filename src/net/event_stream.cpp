/*
 * Formats server-sent event frames and implements EventWriter, which sends every frame through one
 * mutex-guarded Write and keeps the first write failure. Heartbeat starts a thread that sends
 * kPing through that same Write at each interval. The thread stops when the context ends, when a
 * ping fails, or when the returned stop function is called.
 */
#include "net/event_stream.h"

#include <fmt/format.h>

#include <condition_variable>
#include <thread>

namespace tarvo::net {

std::string FrameRaw(int64_t seq, std::string_view event, std::string_view data_json) {
  std::string f;
  // The extra 32 bytes leave room for the fixed "id: ", "event: " and "data: " text and the
  // sequence digits, so the appends do not reallocate.
  f.reserve(event.size() + data_json.size() + 32);
  fmt::format_to(std::back_inserter(f), "id: {}\n", seq);
  f.append("event: ").append(event).append("\ndata: ").append(data_json).append("\n\n");
  return f;
}

std::string EventFrame(std::string_view event, std::string_view data_json) {
  std::string f;
  f.reserve(event.size() + data_json.size() + 16);
  f.append("event: ").append(event).append("\ndata: ").append(data_json).append("\n\n");
  return f;
}

std::shared_ptr<EventWriter> EventWriter::Start(Exchange& x, int status) {
  return std::make_shared<EventWriter>(x.stream(status, {{"Content-Type", "text/event-stream"},
                                                         {"Cache-Control", "no-store, no-transform"},
                                                         {"X-Accel-Buffering", "no"}}));
}

Status EventWriter::Write(std::string_view frame) {
  std::lock_guard lock(mu_);
  if (err_) return Fail(*err_);
  // The error is kept in err_, so from now on every Write returns it at once without touching the
  // stream.
  if (auto st = stream_->write(frame); !st) err_ = st.error();
  if (err_) return Fail(*err_);
  return {};
}

std::function<void()> EventWriter::Heartbeat(const Context& ctx, std::chrono::milliseconds interval) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
  };
  // The thread and the returned stop function share State through shared_ptr. It stays alive for
  // whichever of them finishes last.
  auto st = std::make_shared<State>();
  auto thread = std::make_shared<std::thread>([this, st, ctx, interval] {
    // This registration lives on the thread's stack. The context can then wake the wait only while
    // the thread runs.
    auto wake = ctx.OnDone([st] {
      std::lock_guard lock(st->mu);
      st->stop = true;
      st->cv.notify_all();
    });
    std::unique_lock lock(st->mu);
    // wait_for returns true once stop is set, which ends the loop. The lock is released around
    // Ping, so a slow write never blocks the stop function or the context callback.
    while (!st->cv.wait_for(lock, interval, [&] { return st->stop; })) {
      lock.unlock();
      const bool ok = Ping().has_value();
      lock.lock();
      if (!ok) return;
    }
  });
  return [st, thread] {
    {
      std::lock_guard lock(st->mu);
      st->stop = true;
    }
    st->cv.notify_all();
    // The joinable check lets the stop function be called twice: after the first join the thread
    // is no longer joinable.
    if (thread->joinable()) thread->join();
  };
}

}  // namespace tarvo::net
