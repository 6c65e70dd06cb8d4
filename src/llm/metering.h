// What each model call cost and how it ended, handed to a recorder.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log.h"
#include "llm/provider.h"

namespace tarvo::llm {

using Outcome = std::string_view;
inline constexpr Outcome OutcomeOK = "ok";
inline constexpr Outcome OutcomeError = "error";
inline constexpr Outcome OutcomeCanceled = "canceled";

struct CallRecord {
  std::string RequestID{};
  int64_t Attempt = 0;
  int64_t Step = 0;
  std::string Provider{};
  std::string Model{};
  llm::Usage Usage{};
  int64_t ToolCalls = 0;  // tool calls in the result
  bool Web = false;       // the request allowed web tools
  bool WebUsed = false;   // the result carried server tool calls
  std::chrono::nanoseconds Duration{};
  std::chrono::nanoseconds FirstEvent{};  // until the first event other than a switch; zero when none came
  llm::Outcome Outcome = OutcomeOK;
  std::optional<tarvo::Error> Err{};
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void RecordCall(const CallRecord& r) const = 0;
};

// A plain function as a recorder.
class RecorderFunc : public Recorder {
 public:
  explicit RecorderFunc(std::function<void(const CallRecord&)> f) : f_(std::move(f)) {}
  void RecordCall(const CallRecord& r) const override { f_(r); }

 private:
  std::function<void(const CallRecord&)> f_;
};

// Reports every call passing through to the recorder, after it ended.
Middleware Metered(std::shared_ptr<const Recorder> recorder);

// One "llm_call" line per call: Info, or Warn with the error. A null logger
// means the process default logger at the time of each call.
std::shared_ptr<const Recorder> LogRecorder(std::shared_ptr<log::Logger> logger = nullptr);

// How a call ended: canceled when its context is done or the error is a
// cancellation.
Outcome outcomeOf(const Context& ctx, const std::optional<tarvo::Error>& err);

// Passes events on and notes when the first one that is not a switch came.
class firstEventWatch {
 public:
  using Clock = std::chrono::steady_clock;
  firstEventWatch() : start_(Clock::now()) {}

  EventFn wrap(const EventFn& onEvent) {
    return [this, &onEvent](const Event& e) {
      if (e.Kind != EventSwitch && first_ == std::chrono::nanoseconds::zero())
        first_ = std::max(Clock::now() - start_, Clock::duration(1));
      emit(onEvent, e);
    };
  }
  std::chrono::nanoseconds elapsed() const { return Clock::now() - start_; }
  std::chrono::nanoseconds first() const { return first_; }

 private:
  Clock::time_point start_;
  std::chrono::nanoseconds first_{};
};

}  // namespace tarvo::llm
