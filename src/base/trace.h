// Spans for following one request through the program. Nothing is recorded
// unless a recorder is installed; tests install an InMemoryRecorder. Any
// module may trace; spans, tracers and recorders are safe for concurrent use.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarvo::trace {

enum class SpanKind { Internal, Server, Client, Producer, Consumer };
enum class StatusCode { Unset, Ok, Error };

using AttrValue = std::variant<std::string, int64_t, double, bool, std::vector<std::string>>;

struct Attribute {
  Attribute(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attribute(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attribute(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attribute(std::string k, bool v) : key(std::move(k)), value(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Attribute(std::string k, T v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  template <std::floating_point T>
  Attribute(std::string k, T v) : key(std::move(k)), value(static_cast<double>(v)) {}
  Attribute(std::string k, std::vector<std::string> v) : key(std::move(k)), value(std::move(v)) {}
  Attribute(std::string k, AttrValue v) : key(std::move(k)), value(std::move(v)) {}

  std::string key;
  AttrValue value;
};

struct Event {
  std::string name;
  std::vector<Attribute> attributes;
};

// Everything known about a span once it has ended.
struct SpanData {
  std::string tracer;
  std::string name;
  SpanKind kind = SpanKind::Internal;
  uint64_t span_id = 0;
  uint64_t parent_id = 0;  // 0: a root span
  std::vector<Attribute> attributes;
  StatusCode status = StatusCode::Unset;
  std::string status_description;
  std::vector<Event> events;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;

  // The value of the last attribute with this key, or nullptr.
  const AttrValue* attribute(std::string_view key) const;
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void on_end(SpanData span) = 0;
};

namespace internal {
struct SpanState;
}

// A handle on one span; copies refer to the same span. A span that is not
// recording ignores every call.
class Span {
 public:
  Span() = default;

  bool recording() const { return state_ != nullptr; }
  void SetAttribute(std::string key, AttrValue value);
  void SetAttributes(std::initializer_list<Attribute> attrs);
  void AddEvent(std::string name, std::initializer_list<Attribute> attrs = {});
  // Adds an "exception" event carrying the error's text; the status is left as it is.
  void RecordError(const Error& err);
  // An Ok or Unset status never replaces an Error status.
  void SetStatus(StatusCode code, std::string description = "");
  // Only the first call counts.
  void End();

 private:
  friend class Tracer;
  friend Span SpanFromContext(const Context& ctx);
  explicit Span(std::shared_ptr<internal::SpanState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::SpanState> state_;
};

class Tracer {
 public:
  explicit Tracer(std::string name) : name_(std::move(name)) {}

  // A new span, child of the span in ctx, and ctx carrying it.
  std::pair<Context, Span> Start(const Context& ctx, std::string_view name, SpanKind kind = SpanKind::Internal,
                                 std::initializer_list<Attribute> attrs = {}) const;

 private:
  std::string name_;
};

Tracer GetTracer(std::string_view name);

// The span ctx carries, or a span that does not record.
Span SpanFromContext(const Context& ctx);

// Keeps every ended span while it exists; installed process-wide from
// construction to destruction.
class InMemoryRecorder : public Recorder {
 public:
  InMemoryRecorder();
  ~InMemoryRecorder() override;
  InMemoryRecorder(const InMemoryRecorder&) = delete;
  InMemoryRecorder& operator=(const InMemoryRecorder&) = delete;

  void on_end(SpanData span) override;
  std::vector<SpanData> spans() const;
  // The ended spans with this name, in the order they ended.
  std::vector<SpanData> named(std::string_view name) const;

 private:
  mutable absl::Mutex mu_;
  std::vector<SpanData> spans_ ABSL_GUARDED_BY(mu_);
  Recorder* previous_;
};

// Installs a recorder for the whole process (nullptr: record nothing) and
// returns the one it replaces. The recorder must outlive its installation.
Recorder* SetRecorder(Recorder* recorder);

}  // namespace tarvo::trace
