// Server-sent events: frames and the writer that sends them.
//
// A frame is "id: SEQ\nevent: NAME\ndata: JSON\n\n" (or without the id line
// for the shell's events); its JSON is one line, written by jsjson (no HTML
// escaping, U+2028 and U+2029 raw). A frame is formatted once and then sent
// or stored as it is: the bytes are the record.
//
//   auto w = net::EventWriter::Start(exchange, 202);
//   auto stop = w->Heartbeat(ctx, 5s);
//   TARVO_TRY(w->Write(TARVO_TRY(net::Frame(1, "accepted", payload))));
//   stop();
//
// EventWriter is safe for concurrent use: frames stay whole and go out in
// the order their writers took its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "jsjson/codec.h"
#include "net/server.h"

namespace tarvo::net {

// The keep-alive comment.
inline constexpr std::string_view kPing = ": ping\n\n";

std::string FrameRaw(int64_t seq, std::string_view event, std::string_view data_json);
// A frame without an id line.
std::string EventFrame(std::string_view event, std::string_view data_json);

template <class T>
Result<std::string> Frame(int64_t seq, std::string_view event, const T& payload) {
  auto json = jsjson::Marshal(payload);
  if (!json) return Fail(Wrap(json.error(), "sse: 编码 " + std::string(event) + " 事件"));
  return FrameRaw(seq, event, *json);
}

class EventWriter {
 public:
  // Sets "Content-Type: text/event-stream", "Cache-Control: no-store,
  // no-transform" and "X-Accel-Buffering: no", and sends the status and
  // headers at once.
  static std::shared_ptr<EventWriter> Start(Exchange& x, int status);

  // Writes the bytes and returns once the client's socket took them. The
  // first failure is kept: every later call returns it without writing.
  Status Write(std::string_view frame);
  Status Ping() { return Write(kPing); }
  // Pings every interval until ctx ends, the returned function is called,
  // or a ping fails. The function joins the pinging thread: no ping goes
  // out after it returns.
  std::function<void()> Heartbeat(const Context& ctx, std::chrono::milliseconds interval);

  // Done when the client has gone or the server stopped.
  const Context& context() const { return stream_->context(); }

  explicit EventWriter(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

 private:
  std::mutex mu_;
  std::shared_ptr<Stream> stream_;
  std::optional<Error> err_;  // guarded by mu_
};

}  // namespace tarvo::net
