// Cancellation, deadlines and request-scoped values, passed down every call
// that may wait. A Context is a cheap handle; copies share the same state.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "base/error.h"

namespace tarvo {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

namespace internal {
struct CancelState;
struct ContextValue;
struct DoneCallback;
}  // namespace internal

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Same as Background().
  Context();

  // Never done, no deadline, no values.
  static Context Background();

  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // The cause is what Cause() reports; the first cancellation wins.
  static std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Clock::duration timeout);
  // Keeps the parent's values but is never done and has no deadline.
  static Context WithoutCancel(const Context& parent);

  // Values are keyed by their type; the nearest one wins.
  template <class T>
  static Context WithValue(const Context& parent, T value) {
    return parent.with_value(std::type_index(typeid(T)), std::any(std::move(value)));
  }
  template <class T>
  const T* Value() const {
    return std::any_cast<T>(find_value(std::type_index(typeid(T))));
  }

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done.
  std::optional<Error> Err() const;
  // The cause given to the cancel function, else the same as Err().
  std::optional<Error> Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // True once done; false when the timeout passed first.
  bool Wait(Clock::duration timeout) const;
  void Wait() const;

  // Unregisters its callback when destroyed or reset. After that returns the
  // callback is not running and will not run (unless reset from inside it).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset();

   private:
    friend class Context;
    std::shared_ptr<internal::CancelState> state_;  // kept alive while registered
    std::shared_ptr<internal::DoneCallback> callback_;
    uint64_t id_ = 0;
  };

  // Runs fn once when the context is done, at once (on this thread) when it
  // already is. A context that can never be done never runs it.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  Context(std::shared_ptr<internal::CancelState> cancel, std::shared_ptr<const internal::ContextValue> values);
  Context with_value(std::type_index key, std::any value) const;
  const std::any* find_value(std::type_index key) const;
  static std::pair<Context, std::function<void(Error)>> make_child(const Context& parent,
                                                                  std::optional<Clock::time_point> deadline);

  std::shared_ptr<internal::CancelState> cancel_;  // null: never done
  std::shared_ptr<const internal::ContextValue> values_;
};

}  // namespace tarvo
