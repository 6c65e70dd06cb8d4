/*
 * Implements cancellable contexts in the style of Go's. Each cancellable Context shares a
 * CancelState; children register weakly in their parent's children map, and their own deadlines go
 * into the one process-wide Timers queue. cancel marks a state done once, wakes waiters, unlinks
 * it from parent and timer, then cancels the children and runs OnDone callbacks with no lock held.
 * Values form an immutable linked list shared by every context derived from one another. A Context
 * without a CancelState, as from Background or WithoutCancel, is never done.
 */
#include "base/context.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

namespace tarvo {

// Err is always one of these two; Cause carries the error a caller supplied, or the same one.
const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

namespace internal {

// with_value prepends a node, and lookup walks from the newest, so a later value hides an earlier
// one of the same key.
struct ContextValue {
  std::shared_ptr<const ContextValue> parent;
  std::type_index key;
  std::any value;
};

// One OnDone callback. Its mutex is held while it runs, so unregistering
// from another thread waits until a running callback has returned.
struct DoneCallback {
  explicit DoneCallback(std::function<void()> f) : fn(std::move(f)) {}

  void run() ABSL_LOCKS_EXCLUDED(mu) {
    absl::MutexLock lock(&mu);
    // finished is checked under mu, so fn runs at most once and never after disarm has taken mu.
    if (finished) return;
    runner = std::this_thread::get_id();
    fn();
    runner = std::thread::id();
    finished = true;
    fn = nullptr;
  }

  // When the thread running fn unregisters itself, run already holds mu and locking again would
  // deadlock, so it only marks finished and leaves fn for run to clear; any other thread blocks on
  // mu until a running fn returns.
  void disarm() {
    if (runner.load() == std::this_thread::get_id()) {  // called from inside fn
      mu.AssertHeld();  // by run(), further up this thread's stack
      finished = true;
      return;
    }
    absl::MutexLock lock(&mu);
    finished = true;
    fn = nullptr;
  }

  absl::Mutex mu;
  std::function<void()> fn ABSL_GUARDED_BY(mu);
  bool finished ABSL_GUARDED_BY(mu) = false;
  std::atomic<std::thread::id> runner{};  // the thread running fn, if any
};

struct CancelState {
  ~CancelState();
  void cancel(const Error& err, const Error& cause) ABSL_LOCKS_EXCLUDED(mu);

  // Set before the state is shared, never changed after.
  std::shared_ptr<CancelState> parent;
  // The effective deadline, possibly the parent's when that comes first. id_in_parent stays 0 when
  // the state never joined its parent, and timer_id stays 0 without a timer of its own.
  std::optional<Context::Clock::time_point> deadline;
  // Guarded by another object's mutex, which the analysis cannot name here:
  uint64_t id_in_parent = 0;  // by parent->mu (its key in parent->children)
  uint64_t timer_id = 0;      // by the Timers' mu_ (its key in the timer queue)

  absl::Mutex mu;
  absl::CondVar cv;  // signalled once, when done becomes true
  bool done ABSL_GUARDED_BY(mu) = false;
  std::optional<Error> err ABSL_GUARDED_BY(mu);
  std::optional<Error> cause ABSL_GUARDED_BY(mu);
  // One counter hands out keys for both children and callbacks.
  uint64_t next_id ABSL_GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::weak_ptr<CancelState>> children ABSL_GUARDED_BY(mu);
  std::map<uint64_t, std::shared_ptr<DoneCallback>> callbacks ABSL_GUARDED_BY(mu);
};

// One thread fires every deadline of the process.
class Timers {
 public:
  static Timers& instance() {
    static Timers timers;
    return timers;
  }

  // Sets state's timer id before the timer can fire.
  void add(Context::Clock::time_point when, const std::shared_ptr<CancelState>& state) ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    // The firing thread starts on the first deadline, not at start-up.
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    state->timer_id = ++next_id_;
    // The loop sleeps until the earliest entry, so it is woken only when the new one becomes
    // first; timer_id keeps equal deadlines as separate keys.
    const bool first = queue_.empty() || when < queue_.begin()->first.first;
    queue_.emplace(std::pair(when, state->timer_id), state);
    if (first) cv_.Signal();
  }

  void remove(const CancelState& state) ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    // Erasing a timer that already fired and left the queue does nothing.
    if (state.timer_id) queue_.erase(std::pair(*state.deadline, state.timer_id));
  }

  ~Timers() {
    std::thread thread;
    {
      absl::MutexLock lock(&mu_);
      stop_ = true;
      // The thread is moved out under the lock and joined outside it, since loop needs mu_ to see
      // stop_ and leave.
      thread = std::move(thread_);
    }
    cv_.Signal();
    if (thread.joinable()) thread.join();
  }

 private:
  void loop() ABSL_LOCKS_EXCLUDED(mu_) {
    mu_.Lock();
    while (!stop_) {
      if (queue_.empty()) {
        cv_.Wait(&mu_);
        continue;
      }
      const auto when = queue_.begin()->first.first;
      if (const auto now = Context::Clock::now(); now < when) {
        // Woken early, by a new first deadline or spuriously, the loop looks again.
        cv_.WaitWithTimeout(&mu_, absl::FromChrono(when - now));
        continue;
      }
      // Entries hold weak pointers so a pending deadline does not keep a state alive.
      std::weak_ptr<CancelState> weak = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      // mu_ is released first because cancel reaches remove through unlink, which takes mu_ again.
      mu_.Unlock();
      if (auto state = weak.lock()) state->cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
      mu_.Lock();
    }
    mu_.Unlock();
  }

  absl::Mutex mu_;
  absl::CondVar cv_;
  std::map<std::pair<Context::Clock::time_point, uint64_t>, std::weak_ptr<CancelState>> queue_ ABSL_GUARDED_BY(mu_);
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 0;
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_ ABSL_GUARDED_BY(mu_);
};

namespace {

// Runs on both cancel and destruction; a second call erases keys that are already gone.
void unlink(CancelState& s) {
  if (s.parent) {
    absl::MutexLock lock(&s.parent->mu);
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
    absl::MutexLock lock(&mu);
    // Only the first cancel counts, so err and cause never change after done.
    if (done) return;
    done = true;
    err = e;
    cause = c;
    // Children and callbacks are taken out under the lock and handled after it, so callbacks may
    // call Done or Err on this context, and a Registration reset finds nothing left to erase.
    kids.swap(children);
    cbs.swap(callbacks);
  }
  cv.SignalAll();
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
  // A parent deadline at or before the requested one is inherited: parent at 5s and child asking
  // 10s gives the child 5s and no timer, since the parent's cancel reaches it anyway.
  if (p && p->deadline && (!deadline || *p->deadline <= *deadline)) {
    // The parent ends first; its own timer covers this child too.
    deadline = p->deadline;
    own_timer = false;
  }
  state->parent = p;
  state->deadline = deadline;
  if (p) {
    absl::MutexLock lock(&p->mu);
    // A parent already done is not joined; the child is cancelled at once with the parent's err
    // and cause.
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
    // A deadline already past cancels at once instead of queueing a timer.
    if (Clock::now() >= *deadline)
      state->cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
    else
      internal::Timers::instance().add(*deadline, state);
  }
  std::weak_ptr<CancelState> weak = state;
  // The weak pointer makes the returned cancel do nothing once every Context sharing the state is
  // gone.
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

// Keeps the values but drops the cancel state, so the result is never done.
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
  absl::MutexLock lock(&cancel_->mu);
  return cancel_->done;
}

std::optional<Error> Context::Err() const {
  if (!cancel_) return std::nullopt;
  absl::MutexLock lock(&cancel_->mu);
  return cancel_->err;
}

std::optional<Error> Context::Cause() const {
  if (!cancel_) return std::nullopt;
  absl::MutexLock lock(&cancel_->mu);
  return cancel_->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  // Read without the lock, since deadline is set before the state is shared.
  return cancel_->deadline;
}

// Returns whether the context is done within timeout; without a cancel state it sleeps the full
// timeout and returns false.
bool Context::Wait(Clock::duration timeout) const {
  if (!cancel_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  absl::MutexLock lock(&cancel_->mu);
  // The steady clock decides when the time is up; absl's timed wait only sleeps.
  const Clock::time_point until = Clock::now() + timeout;
  // The remaining time is recomputed after each wake, so spurious or early wakes keep waiting.
  for (auto now = Clock::now(); !cancel_->done && now < until; now = Clock::now())
    cancel_->cv.WaitWithTimeout(&cancel_->mu, absl::FromChrono(until - now));
  return cancel_->done;
}

void Context::Wait() const {
  if (!cancel_) {
    // Never done: waiting is a programming error that would hang forever.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  absl::MutexLock lock(&cancel_->mu);
  while (!cancel_->done) cancel_->cv.Wait(&cancel_->mu);
}

// A callback registered before cancel runs on the cancelling thread. On a context already done, fn
// runs at once on the caller's thread and an empty Registration comes back.
Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (!cancel_) return reg;
  auto cb = std::make_shared<internal::DoneCallback>(std::move(fn));
  {
    absl::MutexLock lock(&cancel_->mu);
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
    // The registration held so far is unregistered before this one takes over other's.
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
    absl::MutexLock lock(&state_->mu);
    // The map entry is erased first, then disarm marks the callback finished, so it cannot run
    // later even if cancel took the map already; a call from another thread also waits for a
    // running fn.
    state_->callbacks.erase(id_);
  }
  callback_->disarm();
  callback_.reset();
  state_.reset();
}

}  // namespace tarvo
