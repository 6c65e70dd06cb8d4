/*
 * Tests Chain, a provider that tries its providers in order and fails over to the next on error.
 * It sticks with the provider that last worked and returns to the first one after five minutes.
 * Once text has streamed it never fails over, and it stays quiet on cancellation. ChainTest builds
 * chains with a memory log sink and a clock the tests move forward. call() turns the stream of
 * events into short strings so a test can compare the whole order.
 */
#include "llm/chain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/scripted_provider.h"

namespace tarvo::llm {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// result holds a "not run" failure until call() replaces it with what Stream returned.
struct Seen {
  std::vector<std::string> events;  // "text:…", "thinking", "switch:…"
  tarvo::Result<Result> result = Fail("not run");
};

class ChainTest : public ::testing::Test {
 protected:
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  // The chain reads its time from here through c.now. Tests add to it to cross the five-minute
  // mark without waiting.
  std::chrono::system_clock::time_point clock = std::chrono::system_clock::time_point(1700000000s);

  std::shared_ptr<Chain> chain(std::vector<ProviderPtr> providers) {
    // NewChain applies option functions to the new chain. This one sends its log to sink and its
    // clock to clock, both reached through the captured this.
    return NewChain(std::move(providers), {[this](Chain& c) {
                      c.logger = std::make_shared<log::Logger>(std::vector<std::shared_ptr<log::Sink>>{sink});
                      c.now = [this] { return clock; };
                    }});
  }

  static Seen call(const Provider& p, const Context& ctx = Context::Background()) {
    Seen s;
    s.result = p.Stream(ctx, {}, [&](const Event& e) {
      switch (e.Kind) {
        case EventText:
          s.events.push_back("text:" + e.Text);
          break;
        case EventThinking:
          s.events.push_back("thinking");
          break;
        case EventSwitch:
          s.events.push_back("switch:" + e.Provider);
          break;
      }
    });
    return s;
  }

  // The log lines without their time.
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    // Each line is cut to begin at "level=", dropping the time before it; the +1 skips the space.
    for (auto line : sink->lines()) out.push_back(line.substr(line.find(" level=") + 1));
    return out;
  }
};

// a fails, so the chain emits a switch event before b's text. It logs a WARN with a's error, then
// an INFO for the switch.
TEST_F(ChainTest, FailsOverAndSticksToTheProviderThatWorked) {
  auto a = ScriptedProvider::failing("a", Error("llm_http_503 (a): down"));
  auto b = ScriptedProvider::answering("b", "hello");
  auto c = chain({a, b});
  // Name() gives the provider the next call will start with.
  EXPECT_EQ(c->Name(), "a");

  auto s = call(*c);
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.result->Content, "hello");
  EXPECT_EQ(s.result->Provider, "b");
  EXPECT_THAT(s.events, ElementsAre("switch:b", "text:hello"));
  EXPECT_THAT(logged(), ElementsAre("level=WARN msg=provider_failed provider=a err=\"llm_http_503 (a): down\"",
                                    "level=INFO msg=provider_switch from=a to=b"));

  // The next call starts with b and does not try a.
  EXPECT_EQ(c->Name(), "b");
  auto again = call(*c);
  ASSERT_TRUE(again.result);
  EXPECT_THAT(again.events, ElementsAre("text:hello"));
  // a was called only once over both calls, because the second call went straight to b.
  EXPECT_EQ(a->calls(), 1);
  EXPECT_EQ(b->calls(), 2);
}

TEST_F(ChainTest, ReturnsToTheFirstProviderAfterFiveMinutes) {
  // The lambdas read these flags by reference, so flipping a flag changes the next answer.
  bool a_down = true;
  auto a = std::make_shared<ScriptedProvider>("a", [&](const Context&, const Request&, const EventFn& on) {
    if (a_down) return tarvo::Result<Result>(Fail("a down"));
    emit(on, Event{EventText, "from a", {}});
    return tarvo::Result<Result>(Result{"from a"});
  });
  bool b_down = false;
  auto b = std::make_shared<ScriptedProvider>("b", [&](const Context&, const Request&, const EventFn&) {
    if (b_down) return tarvo::Result<Result>(Fail("b down"));
    return tarvo::Result<Result>(Result{"from b"});
  });
  auto c = chain({a, b});
  ASSERT_TRUE(call(*c).result);  // fails over to b at `clock`
  a_down = false;

  // Before five minutes have passed, b alone is tried, even when it fails.
  clock += 4min + 59s;
  // 4min59s after the switch is still inside the five-minute window. So only b is tried, and its
  // failure is returned with no switch event and no call to a.
  b_down = true;
  auto stuck = call(*c);
  ASSERT_FALSE(stuck.result);
  EXPECT_EQ(stuck.result.error().text(), "b down");
  EXPECT_THAT(stuck.events, IsEmpty());
  EXPECT_EQ(a->calls(), 1);

  // At exactly five minutes the chain starts with a again.
  clock += 1s;
  EXPECT_EQ(c->Name(), "a");
  auto back = call(*c);
  ASSERT_TRUE(back.result);
  EXPECT_EQ(back.result->Content, "from a");
  EXPECT_EQ(a->calls(), 2);
}

// a streams thinking and then text before failing. Its error is returned as is, b is never called,
// and only the failure is logged.
TEST_F(ChainTest, APartialAnswerIsNeverContinuedElsewhere) {
  auto a = ScriptedProvider::failing("a", Error("stream broke"), {{EventThinking}, {EventText, "half"}});
  auto b = ScriptedProvider::answering("b", "whole");
  auto s = call(*chain({a, b}));
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error().text(), "stream broke");
  EXPECT_THAT(s.events, ElementsAre("thinking", "text:half"));
  EXPECT_EQ(b->calls(), 0);
  EXPECT_THAT(logged(), ElementsAre("level=WARN msg=provider_failed provider=a err=\"stream broke\""));
}

// Thinking events alone don't hold the chain to a, so it still switches to b.
TEST_F(ChainTest, ReasoningAloneDoesNotPreventFailover) {
  auto a = ScriptedProvider::failing("a", Error("stalled"), {{EventThinking}});
  auto b = ScriptedProvider::answering("b", "ok");
  auto s = call(*chain({a, b}));
  ASSERT_TRUE(s.result);
  EXPECT_THAT(s.events, ElementsAre("thinking", "switch:b", "text:ok"));
}

// When every provider fails, the last error is returned.
TEST_F(ChainTest, AllFailing) {
  auto a = ScriptedProvider::failing("a", Error("first"));
  auto b = ScriptedProvider::failing("b", Error("second"));
  auto c = chain({a, b});
  auto s = call(*c);
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error().text(), "second");
  EXPECT_EQ(c->Name(), "a");  // failures do not move the chain
}

TEST_F(ChainTest, CancellationStopsTheChainQuietly) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // a cancels the context itself and returns the context's error wrapped. The chain returns that
  // error unchanged, doesn't try b, and logs nothing.
  auto a = std::make_shared<ScriptedProvider>("a", [&](const Context& c, const Request&, const EventFn&) {
    cancel();
    return tarvo::Result<Result>(Fail(tarvo::Wrap(*c.Err(), "POST x")));
  });
  auto b = ScriptedProvider::answering("b", "never");
  auto s = call(*chain({a, b}), ctx);
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error().text(), "POST x: context canceled");
  EXPECT_EQ(b->calls(), 0);
  EXPECT_THAT(logged(), IsEmpty());

  // A context that is already done reaches no provider.
  auto none = call(*chain({b}), ctx);
  ASSERT_FALSE(none.result);
  EXPECT_TRUE(Is(none.result.error(), ErrCanceled));
  EXPECT_EQ(b->calls(), 0);
}

TEST_F(ChainTest, LogsTheFirst200CharactersOfAnError) {
  std::string text;
  // The text is 300 copies of one multi-byte character. The log keeps exactly 200 of them, so the
  // limit counts characters, not bytes. This value has no space, and unlike the earlier errors it
  // appears unquoted.
  for (int i = 0; i < 300; ++i) text += "错";
  auto a = ScriptedProvider::failing("a", Error(text));
  auto b = ScriptedProvider::answering("b", "ok");
  ASSERT_TRUE(call(*chain({a, b})).result);
  std::string first200;
  for (int i = 0; i < 200; ++i) first200 += "错";
  EXPECT_EQ(logged().front(), "level=WARN msg=provider_failed provider=a err=" + first200);
}

TEST(ChainDeathTest, NeedsAProvider) {
  // With the threadsafe style, gtest runs the death check in a freshly started copy of the test
  // binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(NewChain({}), "llm: NewChain 至少需要一个提供方");
}

}  // namespace
}  // namespace tarvo::llm
