/*
 * Spans keep their mutable data in a shared SpanState behind a per-span mutex, so every copy of a
 * Span handle edits the same record. Tracer::Start creates that state only while a recorder is
 * installed. It takes a span id from a process-wide counter and links the new span to the span
 * carried by the context. Span methods append under the lock and become no-ops once the span has
 * ended. End marks the span ended, stamps its end time and hands a copy of its data to the
 * installed recorder. InMemoryRecorder installs itself on construction and reinstalls its
 * predecessor on destruction.
 */
#include "base/trace.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>

namespace tarvo::trace {

namespace internal {
// Shared by every copy of a span; safe for concurrent use.
struct SpanState {
  explicit SpanState(SpanData d) : span_id(d.span_id), data(std::move(d)) {}
  // Const and kept outside the mutex, so Start can read a parent's id without locking it.
  const uint64_t span_id;
  absl::Mutex mu;
  SpanData data ABSL_GUARDED_BY(mu);
  // Once set, every mutator returns early and a second End does nothing.
  bool ended ABSL_GUARDED_BY(mu) = false;
};
}  // namespace internal

namespace {
absl::Mutex recorder_mu(absl::kConstInit);
Recorder* recorder ABSL_GUARDED_BY(recorder_mu) = nullptr;
// Ids are taken by pre-increment, so the first is 1 and 0 stays free to mean "no parent" in
// parent_id.
std::atomic<uint64_t> next_span_id{0};
}  // namespace

Recorder* SetRecorder(Recorder* r) {
  absl::MutexLock lock(&recorder_mu);
  // Returning the replaced recorder lets a caller put it back later, as InMemoryRecorder's
  // destructor does.
  return std::exchange(recorder, r);
}

const AttrValue* SpanData::attribute(std::string_view key) const {
  // Searches from the back so the latest value wins: SetAttribute("a", 1) then SetAttribute("a",
  // 2) gives 2.
  for (auto it = attributes.rbegin(); it != attributes.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

void Span::SetAttribute(std::string key, AttrValue value) {
  if (!state_) return;
  absl::MutexLock lock(&state_->mu);
  if (!state_->ended) state_->data.attributes.emplace_back(std::move(key), std::move(value));
}

void Span::SetAttributes(std::initializer_list<Attribute> attrs) {
  if (!state_) return;
  absl::MutexLock lock(&state_->mu);
  if (state_->ended) return;
  state_->data.attributes.insert(state_->data.attributes.end(), attrs.begin(), attrs.end());
}

void Span::AddEvent(std::string name, std::initializer_list<Attribute> attrs) {
  if (!state_) return;
  absl::MutexLock lock(&state_->mu);
  if (state_->ended) return;
  state_->data.events.push_back(Event{std::move(name), std::vector<Attribute>(attrs)});
}

void Span::RecordError(const Error& err) { AddEvent("exception", {{"exception.message", err.text()}}); }

void Span::SetStatus(StatusCode code, std::string description) {
  if (!state_) return;
  absl::MutexLock lock(&state_->mu);
  // An Error status is sticky: once set, later calls are ignored, including another Error, so the
  // first description is kept.
  if (state_->ended || state_->data.status == StatusCode::Error) return;
  state_->data.status = code;
  // The description is stored only for Error; SetStatus(Ok, "done") stores an empty description.
  state_->data.status_description = code == StatusCode::Error ? std::move(description) : std::string();
}

void Span::End() {
  if (!state_) return;
  SpanData data;
  {
    absl::MutexLock lock(&state_->mu);
    if (state_->ended) return;
    state_->ended = true;
    state_->data.end = std::chrono::system_clock::now();
    // The data is copied under the span lock, and that lock is released before recorder_mu is
    // taken, so the two locks never nest.
    data = state_->data;
  }
  // The reader lock is held through on_end, so a SetRecorder call, which needs the exclusive lock,
  // waits until every running on_end has returned.
  absl::ReaderMutexLock lock(&recorder_mu);
  if (recorder) recorder->on_end(std::move(data));
}

std::pair<Context, Span> Tracer::Start(const Context& ctx, std::string_view name, SpanKind kind,
                                       std::initializer_list<Attribute> attrs) const {
  {
    absl::ReaderMutexLock lock(&recorder_mu);
    // Without a recorder, ctx comes back unchanged with a non-recording span, and no id is used
    // up.
    if (!recorder) return {ctx, Span()};
  }
  SpanData d;
  d.tracer = name_;
  d.name = std::string(name);
  d.kind = kind;
  d.span_id = ++next_span_id;
  // A missing or non-recording parent leaves parent_id at 0, so the span is recorded as a root.
  if (const Span* parent = ctx.Value<Span>(); parent && parent->state_) d.parent_id = parent->state_->span_id;
  d.attributes.assign(attrs.begin(), attrs.end());
  d.start = std::chrono::system_clock::now();
  Span span(std::make_shared<internal::SpanState>(std::move(d)));
  // The copy stored in the context shares its state with the returned span, so children started
  // from that context find it as their parent.
  return {Context::WithValue(ctx, span), span};
}

Tracer GetTracer(std::string_view name) { return Tracer(std::string(name)); }

Span SpanFromContext(const Context& ctx) {
  const Span* s = ctx.Value<Span>();
  return s ? *s : Span();
}

// The recorder is installed during member initialisation and restored in the destructor, so
// recorders nested in scopes stack up and unwind in order.
InMemoryRecorder::InMemoryRecorder() : previous_(SetRecorder(this)) {}

InMemoryRecorder::~InMemoryRecorder() { SetRecorder(previous_); }

void InMemoryRecorder::on_end(SpanData span) {
  absl::MutexLock lock(&mu_);
  spans_.push_back(std::move(span));
}

std::vector<SpanData> InMemoryRecorder::spans() const {
  absl::MutexLock lock(&mu_);
  return spans_;
}

std::vector<SpanData> InMemoryRecorder::named(std::string_view name) const {
  std::vector<SpanData> out;
  // spans() returns a copy taken under mu_, so filtering runs without the lock, and moving
  // elements out of that copy is harmless.
  for (auto& s : spans())
    if (s.name == name) out.push_back(std::move(s));
  return out;
}

}  // namespace tarvo::trace
