#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tarvo {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

namespace internal {

struct ContextValue {
  std::shared_ptr<const ContextValue> parent;
  std::type_index key;
  std::any value;
};

// One OnDone callback. Its mutex is held while it runs, so unregistering
// from another thread waits until a running callback has returned.
struct DoneCallback {
  explicit DoneCallback(std::function<void()> f) : fn(std::move(f)) {}

  void run() {
    std::lock_guard lock(mu);
    if (finished) return;
    runner = std::this_thread::get_id();
    fn();
    runner = std::thread::id();
    finished = true;
    fn = nullptr;
  }

  void disarm() {
    if (runner.load() == std::this_thread::get_id()) {  // called from inside fn
      finished = true;
      return;
    }
    std::lock_guard lock(mu);
    finished = true;
    fn = nullptr;
  }

  std::function<void()> fn;
  std::mutex mu;
  bool finished = false;
  std::atomic<std::thread::id> runner{};
};

struct CancelState {
  ~CancelState();
  void cancel(const Error& err, const Error& cause);

  // Set before the state is shared, never changed after.
  std::shared_ptr<CancelState> parent;
  std::optional<Context::Clock::time_point> deadline;
  uint64_t id_in_parent = 0;  // guarded by parent->mu
  uint64_t timer_id = 0;      // guarded by the timers' mutex

  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::optional<Error> cause;
  uint64_t next_id = 1;
  std::map<uint64_t, std::weak_ptr<CancelState>> children;
  std::map<uint64_t, std::shared_ptr<DoneCallback>> callbacks;
};

// One thread fires every deadline of the process.
class Timers {
 public:
  static Timers& instance() {
    static Timers timers;
    return timers;
  }

  // Sets state's timer id before the timer can fire.
  void add(Context::Clock::time_point when, const std::shared_ptr<CancelState>& state) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    state->timer_id = ++next_id_;
    const bool first = queue_.empty() || when < queue_.begin()->first.first;
    queue_.emplace(std::pair(when, state->timer_id), state);
    if (first) cv_.notify_one();
  }

  void remove(const CancelState& state) {
    std::lock_guard lock(mu_);
    if (state.timer_id) queue_.erase(std::pair(*state.deadline, state.timer_id));
  }

  ~Timers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto when = queue_.begin()->first.first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<CancelState> weak = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      lock.unlock();
      if (auto state = weak.lock()) state->cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Context::Clock::time_point, uint64_t>, std::weak_ptr<CancelState>> queue_;
  uint64_t next_id_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

namespace {

void unlink(CancelState& s) {
  if (s.parent) {
    std::lock_guard lock(s.parent->mu);
    s.parent->children.erase(s.id_in_parent);
  }
  if (s.deadline) Timers::instance().remove(s);
}

}  // namespace

CancelState::~CancelState() { unlink(*this); }

void CancelState::cancel(const Error& e, const Error& c) {
  std::map<uint64_t, std::weak_ptr<CancelState>> kids;
  std::map<uint64_t, std::shared_ptr<DoneCallback>> cbs;
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    err = e;
    cause = c;
    kids.swap(children);
    cbs.swap(callbacks);
  }
  cv.notify_all();
  unlink(*this);
  for (auto& [id, weak] : kids)
    if (auto kid = weak.lock()) kid->cancel(e, c);
  for (auto& [id, cb] : cbs) cb->run();
}

}  // namespace internal

using internal::CancelState;

Context::Context() = default;

Context::Context(std::shared_ptr<CancelState> cancel, std::shared_ptr<const internal::ContextValue> values)
    : cancel_(std::move(cancel)), values_(std::move(values)) {}

Context Context::Background() { return Context(); }

std::pair<Context, std::function<void(Error)>> Context::make_child(const Context& parent,
                                                                   std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<CancelState>();
  std::optional<Error> parent_err, parent_cause;
  bool own_timer = deadline.has_value();
  const auto& p = parent.cancel_;
  if (p && p->deadline && (!deadline || *p->deadline <= *deadline)) {
    // The parent ends first; its own timer covers this child too.
    deadline = p->deadline;
    own_timer = false;
  }
  state->parent = p;
  state->deadline = deadline;
  if (p) {
    std::lock_guard lock(p->mu);
    if (p->done) {
      parent_err = p->err;
      parent_cause = p->cause;
    } else {
      state->id_in_parent = p->next_id++;
      p->children.emplace(state->id_in_parent, state);
    }
  }
  if (parent_err) {
    state->cancel(*parent_err, *parent_cause);
  } else if (own_timer) {
    if (Clock::now() >= *deadline)
      state->cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
    else
      internal::Timers::instance().add(*deadline, state);
  }
  std::weak_ptr<CancelState> weak = state;
  auto cancel = [weak](Error cause) {
    if (auto s = weak.lock()) s->cancel(ErrCanceled, cause);
  };
  return {Context(std::move(state), parent.values_), std::move(cancel)};
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto [ctx, cancel] = make_child(parent, std::nullopt);
  return {std::move(ctx), [cancel = std::move(cancel)] { cancel(ErrCanceled); }};
}

std::pair<Context, std::function<void(Error)>> Context::WithCancelCause(const Context& parent) {
  return make_child(parent, std::nullopt);
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = make_child(parent, deadline);
  return {std::move(ctx), [cancel = std::move(cancel)] { cancel(ErrCanceled); }};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithoutCancel(const Context& parent) { return Context(nullptr, parent.values_); }

Context Context::with_value(std::type_index key, std::any value) const {
  auto node = std::make_shared<const internal::ContextValue>(internal::ContextValue{values_, key, std::move(value)});
  return Context(cancel_, std::move(node));
}

const std::any* Context::find_value(std::type_index key) const {
  for (const internal::ContextValue* n = values_.get(); n; n = n->parent.get())
    if (n->key == key) return &n->value;
  return nullptr;
}

bool Context::Done() const {
  if (!cancel_) return false;
  std::lock_guard lock(cancel_->mu);
  return cancel_->done;
}

std::optional<Error> Context::Err() const {
  if (!cancel_) return std::nullopt;
  std::lock_guard lock(cancel_->mu);
  return cancel_->err;
}

std::optional<Error> Context::Cause() const {
  if (!cancel_) return std::nullopt;
  std::lock_guard lock(cancel_->mu);
  return cancel_->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  return cancel_->deadline;
}

bool Context::Wait(Clock::duration timeout) const {
  if (!cancel_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(cancel_->mu);
  return cancel_->cv.wait_for(lock, timeout, [&] { return cancel_->done; });
}

void Context::Wait() const {
  if (!cancel_) {
    // Never done: waiting is a programming error that would hang forever.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(cancel_->mu);
  cancel_->cv.wait(lock, [&] { return cancel_->done; });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (!cancel_) return reg;
  auto cb = std::make_shared<internal::DoneCallback>(std::move(fn));
  {
    std::lock_guard lock(cancel_->mu);
    if (!cancel_->done) {
      reg.id_ = cancel_->next_id++;
      cancel_->callbacks.emplace(reg.id_, cb);
      reg.state_ = cancel_;
      reg.callback_ = std::move(cb);
      return reg;
    }
  }
  cb->run();
  return reg;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    callback_ = std::move(other.callback_);
    id_ = other.id_;
  }
  return *this;
}

void Context::Registration::reset() {
  if (!callback_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->callbacks.erase(id_);
  }
  callback_->disarm();
  callback_.reset();
  state_.reset();
}

}  // namespace tarvo
