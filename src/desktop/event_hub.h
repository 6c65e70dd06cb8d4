// Fans application events out to every open event stream of the page.
// Safe for concurrent use. One thread of its own sends the heartbeats, so an
// open stream costs no thread while it waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "net/server.h"

namespace tarvo::desktop {

class EventHub {
 public:
  // Every open stream gets a comment line after `heartbeat` without
  // events: it keeps the stream open and finds out soon when the page has
  // gone.
  explicit EventHub(std::chrono::milliseconds heartbeat);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Sends every event emitted from now on to the stream; a stream that has
  // ended is let go at the next event or heartbeat. After close() the
  // stream is finished at once.
  void add(std::shared_ptr<net::Stream> stream);

  // Queues one event for every stream; never waits for them.
  void emit(std::string_view name, std::string_view data_json);

  // Finishes every stream and stops the heartbeats. Idempotent.
  void close();

 private:
  // Sends the bytes to every stream and lets go of the ended ones; mu_ held.
  void broadcast(const std::string& bytes);
  void beat();

  const std::chrono::milliseconds heartbeat_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<net::Stream>> streams_;  // guarded by mu_
  bool closed_ = false;                                // guarded by mu_
  std::thread beater_;
};

}  // namespace tarvo::desktop
