/*
 * Tests the tracing API: spans are recorded only while an InMemoryRecorder exists, and an ended
 * span keeps its name, kind, parent link, attributes, events and status. Tracer::Start returns a
 * child context and a span, and End hands the span's data to the live recorder, which lists spans
 * in the order they ended. Calls after End have no effect, and so do calls on a span started with
 * no recorder. The later tests check that spans ended from many threads are all kept, and that a
 * span which outlives its recorder never reaches it.
 */
#include "base/trace.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvo::trace {
namespace {

// With no recorder alive, Start hands back a non-recording span, and the span found in the
// returned context reports the same; setting attributes and ending it then do nothing.
TEST(Trace, NothingIsRecordedWithoutRecorder) {
  const Context bg = Context::Background();
  auto [ctx, span] = GetTracer("tarvo/agent").Start(bg, "agent.turn");
  EXPECT_FALSE(span.recording());
  EXPECT_FALSE(SpanFromContext(ctx).recording());
  span.SetAttribute("a", int64_t{1});
  span.End();  // harmless
}

TEST(Trace, RecordsEndedSpansWithTheirDetails) {
  InMemoryRecorder rec;
  const Tracer tracer = GetTracer("tarvo/agent");
  auto [turn_ctx, turn] = tracer.Start(Context::Background(), "agent.turn", SpanKind::Server, {{"request.id", "r1"}});
  auto [call_ctx, call] = tracer.Start(turn_ctx, "llm.stream", SpanKind::Client);
  EXPECT_TRUE(SpanFromContext(call_ctx).recording());

  call.SetAttributes({{"llm.provider", "deepseek"}, {"llm.attempt", 2}, {"llm.temperature", 0.5}, {"llm.stream", true}});
  call.SetAttribute("llm.tools", std::vector<std::string>{"solve", "search"});
  call.RecordError(Error("llm_connect_timeout"));
  call.SetStatus(StatusCode::Error, "timeout");
  call.SetStatus(StatusCode::Ok);  // does not hide the failure
  call.End();
  // The second End and the late attribute must add no record and leave the first one unchanged:
  // spans() still holds one llm.stream with no "late" key.
  call.End();
  call.SetAttribute("late", "ignored");
  turn.AddEvent("artifact", {{"kind", "patch"}});
  turn.SetStatus(StatusCode::Ok, "dropped for ok");

  // Started but never ended, so it never reaches the recorder, and only two spans are expected
  // below.
  auto [open_ctx, open] = tracer.Start(turn_ctx, "never.ended");
  turn.End();

  const auto spans = rec.spans();
  ASSERT_EQ(spans.size(), 2u);
  // Spans come back in end order: call ended before turn, so index 0 is the child.
  const SpanData& c = spans[0];
  const SpanData& t = spans[1];
  EXPECT_EQ(c.name, "llm.stream");
  EXPECT_EQ(c.tracer, "tarvo/agent");
  EXPECT_EQ(c.kind, SpanKind::Client);
  EXPECT_EQ(c.parent_id, t.span_id);
  EXPECT_EQ(t.parent_id, 0u);
  EXPECT_NE(c.span_id, t.span_id);
  EXPECT_EQ(c.status, StatusCode::Error);
  EXPECT_EQ(c.status_description, "timeout");
  EXPECT_EQ(*c.attribute("llm.provider"), AttrValue(std::string("deepseek")));
  EXPECT_EQ(*c.attribute("llm.attempt"), AttrValue(int64_t{2}));
  EXPECT_EQ(*c.attribute("llm.temperature"), AttrValue(0.5));
  EXPECT_EQ(*c.attribute("llm.stream"), AttrValue(true));
  EXPECT_EQ(*c.attribute("llm.tools"), AttrValue(std::vector<std::string>{"solve", "search"}));
  EXPECT_EQ(c.attribute("late"), nullptr);
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].name, "exception");
  EXPECT_EQ(c.events[0].attributes[0].key, "exception.message");
  EXPECT_EQ(c.events[0].attributes[0].value, AttrValue(std::string("llm_connect_timeout")));
  EXPECT_LE(c.start, c.end);

  EXPECT_EQ(t.kind, SpanKind::Server);
  EXPECT_EQ(*t.attribute("request.id"), AttrValue(std::string("r1")));
  EXPECT_EQ(t.status, StatusCode::Ok);
  EXPECT_EQ(t.status_description, "");
  ASSERT_EQ(t.events.size(), 1u);
  EXPECT_EQ(t.events[0].name, "artifact");
  EXPECT_EQ(rec.named("llm.stream").size(), 1u);
}

TEST(Trace, SpansEndedFromManyThreadsAreAllKept) {
  InMemoryRecorder rec;
  auto [root_ctx, root] = GetTracer("t").Start(Context::Background(), "root");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 50; ++j) {
        auto [ctx, span] = GetTracer("t").Start(root_ctx, "tool_call", SpanKind::Internal, {{"i", i}});
        root.SetAttribute("seen", int64_t{j});
        span.End();
      }
    });
  for (auto& t : threads) t.join();
  root.End();
  const auto calls = rec.named("tool_call");
  ASSERT_EQ(calls.size(), 400u);
  const uint64_t root_id = rec.named("root").at(0).span_id;
  for (const auto& s : calls) EXPECT_EQ(s.parent_id, root_id);
}

TEST(Trace, RecorderStopsAtItsEnd) {
  Span span;
  {
    InMemoryRecorder rec;
    span = GetTracer("t").Start(Context::Background(), "outlives").second;
  }
  span.End();  // no recorder left: must not touch the destroyed one
  InMemoryRecorder later;
  EXPECT_TRUE(later.spans().empty());
}

}  // namespace
}  // namespace tarvo::trace
