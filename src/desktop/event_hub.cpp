#include "desktop/event_hub.h"

namespace tarvo::desktop {

// A listener that stops reading must not make the application hold on to
// every later event: past this many pending frames the oldest are dropped.
constexpr size_t kMaxPendingFrames = 256;

std::string EventFrame(std::string_view name, std::string_view data_json) {
  std::string f;
  f.reserve(name.size() + data_json.size() + 16);
  f.append("event: ").append(name).append("\ndata: ").append(data_json).append("\n\n");
  return f;
}

std::shared_ptr<EventHub::Subscription> EventHub::subscribe() {
  auto sub = std::shared_ptr<Subscription>(new Subscription(this));
  std::lock_guard lock(mu_);
  subs_.insert(sub.get());
  return sub;
}

void EventHub::emit(std::string_view name, std::string_view data_json) {
  const std::string frame = EventFrame(name, data_json);
  {
    std::lock_guard lock(mu_);
    for (Subscription* s : subs_) {
      if (s->frames_.size() >= kMaxPendingFrames) s->frames_.pop_front();
      s->frames_.push_back(frame);
    }
  }
  cv_.notify_all();
}

void EventHub::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<std::string> EventHub::Subscription::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(hub_->mu_);
  hub_->cv_.wait_for(lock, timeout, [&] { return hub_->closed_ || !frames_.empty(); });
  if (hub_->closed_ || frames_.empty()) return std::nullopt;
  std::string f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

bool EventHub::Subscription::closed() const {
  std::lock_guard lock(hub_->mu_);
  return hub_->closed_;
}

EventHub::Subscription::~Subscription() {
  std::lock_guard lock(hub_->mu_);
  hub_->subs_.erase(this);
}

}  // namespace tarvo::desktop
