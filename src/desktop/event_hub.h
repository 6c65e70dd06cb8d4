// Fans application events out to every open event stream of the page.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tarvo::desktop {

class EventHub {
 public:
  class Subscription;

  // A new listener that receives every event emitted from now on.
  std::shared_ptr<Subscription> subscribe();

  // Queues one event-stream frame for every listener; never blocks on them.
  void emit(std::string_view name, std::string_view data_json);

  // Wakes every listener for good; later subscriptions are closed at once.
  void close();

  class Subscription {
   public:
    // The next frame; nullopt after the timeout, or once the hub is closed
    // (then closed() is true).
    std::optional<std::string> next(std::chrono::milliseconds timeout);
    bool closed() const;
    ~Subscription();

   private:
    friend class EventHub;
    explicit Subscription(EventHub* hub) : hub_(hub) {}
    EventHub* hub_;
    std::deque<std::string> frames_;  // guarded by hub_->mu_
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<Subscription*> subs_;
  bool closed_ = false;
};

// One event-stream frame: "event: NAME\ndata: DATA\n\n".
std::string EventFrame(std::string_view name, std::string_view data_json);

}  // namespace tarvo::desktop
