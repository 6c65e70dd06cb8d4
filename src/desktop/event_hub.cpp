/*
 * Keeps a list of open streams under one mutex. emit and the heartbeat thread both send bytes
 * through broadcast, which drops any stream whose post fails. close swaps the list out, wakes the
 * beater, joins it and finishes the streams outside the lock.
 */
#include "desktop/event_hub.h"

#include <algorithm>

#include "net/event_stream.h"

namespace tarvo::desktop {

// beater_ is declared last, so the thread starts only after the other fields exist.
EventHub::EventHub(std::chrono::milliseconds heartbeat) : heartbeat_(heartbeat), beater_([this] { beat(); }) {}

EventHub::~EventHub() { close(); }

void EventHub::add(std::shared_ptr<net::Stream> stream) {
  std::lock_guard lock(mu_);
  if (closed_) return stream->finish();
  streams_.push_back(std::move(stream));
}

void EventHub::emit(std::string_view name, std::string_view data_json) {
  const std::string frame = net::EventFrame(name, data_json);
  std::lock_guard lock(mu_);
  broadcast(frame);
}

void EventHub::broadcast(const std::string& bytes) {
  std::erase_if(streams_, [&](const std::shared_ptr<net::Stream>& s) { return !s->post(bytes); });
}

void EventHub::beat() {
  const std::string ping(net::kPing);
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, heartbeat_, [&] { return closed_; })) broadcast(ping);
}

void EventHub::close() {
  std::vector<std::shared_ptr<net::Stream>> streams;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    streams.swap(streams_);
  }
  cv_.notify_all();
  if (beater_.joinable()) beater_.join();
  for (auto& s : streams) s->finish();
}

}  // namespace tarvo::desktop
