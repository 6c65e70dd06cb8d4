/*
 * Tests the provider wrappers applied through Wrap. Metered sends one CallRecord per call to a
 * recorder, and LogRecorder turns each record into a log line. Traced opens one client span per
 * call, and LimitedWithObserver caps how many calls run at once. WithCall carries the request id,
 * attempt and step in the context, and the wrappers combine them with the result or error. The
 * Metered tests share the global recorded vector, which is cleared before each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/trace.h"
#include "llm/limit.h"
#include "llm/metering.h"
#include "llm/scripted_provider.h"
#include "llm/traced.h"

namespace tarvo::llm {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// A result with every field that records and spans read. The checks below read Usage's first three
// values as input, output and cache-hit tokens.
Result full_result() {
  Result r;
  r.Content = "hi";
  r.Provider = "deepseek";
  r.Model = "m";
  r.Usage = {1000, 10, 250, 750};
  r.ToolCalls = {{"c1", "function", {"f", "{}"}}};
  r.ServerToolCalls = "[1]";
  return r;
}

// recorded is a global, so the recorder lambda reaches it without capturing anything.
std::vector<CallRecord> recorded;
auto record_into = std::make_shared<RecorderFunc>([](const CallRecord& r) { recorded.push_back(r); });

class MeteredTest : public ::testing::Test {
 protected:
  void SetUp() override { recorded.clear(); }
};

TEST_F(MeteredTest, RecordsEachCall) {
  auto inner = std::make_shared<ScriptedProvider>("inner", [](const Context&, const Request&, const EventFn& on) {
    // FirstEvent comes out at 20ms or more, so it is measured to the text event after the pause.
    emit(on, Event{EventSwitch, {}, "x"});  // a switch is not the first event
    std::this_thread::sleep_for(20ms);
    emit(on, Event{EventText, "hi", {}});
    return tarvo::Result<Result>(full_result());
  });
  auto p = Wrap(inner, {Metered(record_into)});
  std::vector<EventKind> kinds;
  Request req;
  req.Web = true;
  // WithCall puts {"req-1", 2, 3} in the context, and Metered copies them into the record as
  // RequestID, Attempt and Step.
  auto r = p->Stream(WithCall(Context::Background(), {"req-1", 2, 3}), req,
                     [&](const Event& e) { kinds.push_back(e.Kind); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, "hi");
  EXPECT_THAT(kinds, ElementsAre(EventSwitch, EventText));

  ASSERT_EQ(recorded.size(), 1u);
  const CallRecord& rec = recorded[0];
  EXPECT_EQ(rec.RequestID, "req-1");
  EXPECT_EQ(rec.Attempt, 2);
  EXPECT_EQ(rec.Step, 3);
  EXPECT_EQ(rec.Provider, "deepseek");
  EXPECT_EQ(rec.Model, "m");
  EXPECT_EQ(rec.Usage, (Usage{1000, 10, 250, 750}));
  EXPECT_EQ(rec.ToolCalls, 1);
  EXPECT_TRUE(rec.Web);
  EXPECT_TRUE(rec.WebUsed);
  EXPECT_GE(rec.FirstEvent, 20ms);
  EXPECT_GE(rec.Duration, rec.FirstEvent);
  EXPECT_EQ(rec.Outcome, OutcomeOK);
  EXPECT_FALSE(rec.Err);
}

// The three calls cover a plain error, a canceled context and an error wrapping ErrCanceled. A
// canceled context makes even the "boom" error count as OutcomeCanceled.
TEST_F(MeteredTest, OutcomesOfFailedCalls) {
  auto failing = ScriptedProvider::failing("inner", Error("boom"));
  ASSERT_FALSE(Wrap(failing, {Metered(record_into)})->Stream(Context::Background(), {}, {}));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  ASSERT_FALSE(Wrap(failing, {Metered(record_into)})->Stream(ctx, {}, {}));

  auto canceledError = ScriptedProvider::failing("inner", tarvo::Wrap(ErrCanceled, "read"));
  ASSERT_FALSE(Wrap(canceledError, {Metered(record_into)})->Stream(Context::Background(), {}, {}));

  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[0].Outcome, OutcomeError);
  EXPECT_EQ(recorded[0].Provider, "inner");  // the wrapped provider's name when there is no result
  EXPECT_EQ(recorded[0].Err->text(), "boom");
  // FirstEvent stays zero when no event was emitted. RequestID is empty without WithCall.
  EXPECT_EQ(recorded[0].FirstEvent, 0ns);
  EXPECT_EQ(recorded[0].RequestID, "");
  EXPECT_EQ(recorded[1].Outcome, OutcomeCanceled);
  EXPECT_EQ(recorded[2].Outcome, OutcomeCanceled);
}

TEST(LogRecorder, OneLinePerCall) {
  auto sink = std::make_shared<log::MemorySink>();
  // The fixed clock and UTC time zone give every line the same time field.
  auto logger = std::make_shared<log::Logger>(
      std::vector<std::shared_ptr<log::Sink>>{sink},
      [] { return std::chrono::system_clock::time_point(1714527000123ms); }, absl::UTCTimeZone());
  auto rec = LogRecorder(logger);

  CallRecord ok;
  ok.RequestID = "r1";
  ok.Attempt = 1;
  ok.Step = 2;
  ok.Provider = "deepseek";
  ok.Model = "m";
  ok.Usage = {1000, 10, 250, 750};
  ok.ToolCalls = 1;
  ok.Web = true;
  // Durations are written as whole milliseconds, cut down: 1500999us gives took_ms=1500, and
  // 120400us gives first_event_ms=120.
  ok.Duration = 1500999us;
  ok.FirstEvent = 120400us;
  rec->RecordCall(ok);

  CallRecord failed = ok;
  failed.Usage = {};
  // The ok line shows cache_hit_rate=0.25 for 250 cache-hit tokens against 1000 input tokens.
  // Failed and canceled calls log at WARN with an error field, and with zero usage the rate is
  // written as 0.
  failed.Outcome = OutcomeError;
  failed.Err = Error("llm_http_500 (deepseek): oops");
  rec->RecordCall(failed);

  failed.Outcome = OutcomeCanceled;
  failed.Err = Error("context canceled");
  rec->RecordCall(failed);

  EXPECT_THAT(
      sink->lines(),
      ElementsAre("time=2024-05-01T01:30:00.123Z level=INFO msg=llm_call request_id=r1 attempt=1 step=2 "
                  "provider=deepseek model=m outcome=ok input_tokens=1000 output_tokens=10 cache_hit_tokens=250 "
                  "cache_hit_rate=0.25 tool_calls=1 web=true web_used=false took_ms=1500 first_event_ms=120",
                  "time=2024-05-01T01:30:00.123Z level=WARN msg=llm_call request_id=r1 attempt=1 step=2 "
                  "provider=deepseek model=m outcome=error input_tokens=0 output_tokens=0 cache_hit_tokens=0 "
                  "cache_hit_rate=0 tool_calls=1 web=true web_used=false took_ms=1500 first_event_ms=120 "
                  "error=\"llm_http_500 (deepseek): oops\"",
                  "time=2024-05-01T01:30:00.123Z level=WARN msg=llm_call request_id=r1 attempt=1 step=2 "
                  "provider=deepseek model=m outcome=canceled input_tokens=0 output_tokens=0 cache_hit_tokens=0 "
                  "cache_hit_rate=0 tool_calls=1 web=true web_used=false took_ms=1500 first_event_ms=120 "
                  "error=\"context canceled\""));
}

// A missing attribute gives a value no check expects. std::get throws if the attribute holds
// another type.
std::string text_of(const trace::AttrValue* v) { return v ? std::get<std::string>(*v) : "<missing>"; }
int64_t int_of(const trace::AttrValue* v) { return v ? std::get<int64_t>(*v) : -1; }
bool bool_of(const trace::AttrValue* v) { return v && std::get<bool>(*v); }

TEST(Traced, OneSpanPerCall) {
  trace::InMemoryRecorder spans;
  bool inner_saw_span = false;
  auto inner = std::make_shared<ScriptedProvider>("inner", [&](const Context& ctx, const Request&, const EventFn& on) {
    // The inner provider sees a recording span in its context, so the span is open around the
    // wrapped call.
    inner_saw_span = trace::SpanFromContext(ctx).recording();
    emit(on, Event{EventText, "hi", {}});
    return tarvo::Result<Result>(full_result());
  });
  auto p = Wrap(inner, {Traced(trace::GetTracer("tarvo/agent"))});
  Request req;
  req.Light = true;
  ASSERT_TRUE(p->Stream(WithCall(Context::Background(), {"req-9", 1, 4}), req, {}));
  EXPECT_TRUE(inner_saw_span);

  // The failing call has no result, so its span takes the wrapped provider's name. It gets outcome
  // error, an Error status carrying the error text, and one exception event.
  auto failing =
      Wrap(ScriptedProvider::failing("down", Error("llm_connect_timeout")), {Traced(trace::GetTracer("tarvo/agent"))});
  ASSERT_FALSE(failing->Stream(Context::Background(), req, {}));

  const auto got = spans.named("llm.stream");
  ASSERT_EQ(got.size(), 2u);
  const auto& ok = got[0];
  EXPECT_EQ(ok.tracer, "tarvo/agent");
  EXPECT_EQ(ok.kind, trace::SpanKind::Client);
  // Provider and model come from the result, not from the wrapped provider named "inner".
  EXPECT_EQ(text_of(ok.attribute("llm.provider")), "deepseek");
  EXPECT_EQ(text_of(ok.attribute("llm.request_id")), "req-9");
  EXPECT_EQ(int_of(ok.attribute("llm.attempt")), 1);
  EXPECT_EQ(int_of(ok.attribute("llm.step")), 4);
  EXPECT_TRUE(bool_of(ok.attribute("llm.light")));
  EXPECT_FALSE(bool_of(ok.attribute("llm.web")));
  EXPECT_EQ(text_of(ok.attribute("llm.model")), "m");
  EXPECT_EQ(int_of(ok.attribute("llm.input_tokens")), 1000);
  EXPECT_EQ(int_of(ok.attribute("llm.output_tokens")), 10);
  EXPECT_EQ(int_of(ok.attribute("llm.cache_hit_tokens")), 250);
  EXPECT_EQ(int_of(ok.attribute("llm.tool_calls")), 1);
  EXPECT_GE(int_of(ok.attribute("llm.first_event_ms")), 0);
  EXPECT_EQ(text_of(ok.attribute("llm.outcome")), "ok");
  EXPECT_NE(ok.status, trace::StatusCode::Error);

  const auto& bad = got[1];
  EXPECT_EQ(text_of(bad.attribute("llm.provider")), "down");
  EXPECT_EQ(text_of(bad.attribute("llm.outcome")), "error");
  EXPECT_EQ(bad.status, trace::StatusCode::Error);
  EXPECT_EQ(bad.status_description, "llm_connect_timeout");
  ASSERT_EQ(bad.events.size(), 1u);
  EXPECT_EQ(bad.events[0].name, "exception");
}

// A provider whose calls wait until the test lets them go.
struct Turnstile {
  std::mutex mu;
  std::condition_variable cv;
  // running counts calls inside the provider, and most keeps the highest running seen. released
  // counts permits given by release_one and not yet taken.
  int running = 0;
  int most = 0;
  int released = 0;

  std::shared_ptr<ScriptedProvider> provider() {
    return std::make_shared<ScriptedProvider>("p", [this](const Context&, const Request&, const EventFn&) {
      std::unique_lock lock(mu);
      // Each entering call raises running and wakes wait_running, then blocks until a permit is
      // free. Taking a permit lets exactly one call return.
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return released > 0; });
      --released;
      --running;
      return tarvo::Result<Result>(Result{"done"});
    });
  }
  bool wait_running(int n) {
    std::unique_lock lock(mu);
    // Waits up to 5s for exactly n calls to be inside the provider.
    return cv.wait_for(lock, 5s, [&] { return running == n; });
  }
  void release_one() {
    std::lock_guard lock(mu);
    ++released;
    cv.notify_all();
  }
};

// With a limit of 2 and three calls started, two run and the third waits for a slot. The observers
// are called from several threads, so they lock obs_mu.
TEST(Limited, AtMostSizeCallsRunAtOnce) {
  Turnstile t;
  std::mutex obs_mu;
  std::vector<int> inflight;
  std::vector<std::chrono::nanoseconds> waits;
  auto p = Wrap(t.provider(), {LimitedWithObserver(
                                  2,
                                  [&](std::chrono::nanoseconds d) {
                                    std::lock_guard lock(obs_mu);
                                    waits.push_back(d);
                                  },
                                  [&](int d) {
                                    std::lock_guard lock(obs_mu);
                                    inflight.push_back(d);
                                  })});
  std::vector<std::future<tarvo::Result<Result>>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return p->Stream(Context::Background(), {}, {}); }));
  ASSERT_TRUE(t.wait_running(2));
  // The pause gives the third call time to enter if the limit would let it.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(t.mu);
    EXPECT_EQ(t.running, 2);  // the third waits for a slot
  }

  // A waiting call whose context ends gives up with the context's error.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  // This fourth call waits behind the two running calls and, after 50ms, returns
  // ErrDeadlineExceeded. t.most staying 2 shows it never entered.
  auto gaveUp = p->Stream(ctx, {}, {});
  ASSERT_FALSE(gaveUp);
  EXPECT_TRUE(Is(gaveUp.error(), ErrDeadlineExceeded));

  // Three permits, one per started call. Freeing the first two lets the waiting third call run.
  for (int i = 0; i < 3; ++i) t.release_one();
  for (auto& c : calls) ASSERT_TRUE(c.get());
  EXPECT_EQ(t.most, 2);
  std::lock_guard lock(obs_mu);
  EXPECT_EQ(waits.size(), 4u);  // every call, also the one that gave up
  // The inflight observer got +1 on entry and -1 on exit for each of the three calls that ran, and
  // neither for the call that gave up.
  EXPECT_EQ(std::count(inflight.begin(), inflight.end(), 1), 3);
  EXPECT_EQ(std::count(inflight.begin(), inflight.end(), -1), 3);
}

// Empty observer functions are allowed, and the limited wrapper keeps the wrapped provider's name.
TEST(Limited, ObserversMayBeAbsent) {
  auto p = Wrap(ScriptedProvider::answering("p", "x"), {LimitedWithObserver(1, {}, {})});
  auto r = p->Stream(Context::Background(), {}, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, "x");
  EXPECT_EQ(p->Name(), "p");
}

}  // namespace
}  // namespace tarvo::llm
