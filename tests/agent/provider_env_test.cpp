/*
 * Tests how ProviderFromEnvWith builds the LLM provider from environment values read through an
 * injected lookup function, so no real environment is touched. Fake OpenAI-compatible servers
 * stand in for each service, queue replies and record the requests they receive. CapturedLog swaps
 * the default logger for an in-memory one for the fixture's lifetime, so the metering lines each
 * call writes can be checked. The cases cover which services are built and in what order calls
 * fail over, limits parsed from the environment, the thinking switch, the router switch, and that
 * API keys are masked everywhere they could surface.
 */
#include "agent/provider_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "fakes/openai_server.h"
#include "testing/result.h"

namespace tarvo::agent {
namespace {

using namespace std::chrono_literals;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::Not;

using Env = std::map<std::string, std::string>;

// The map is copied into the lambda, so the lookup outlives the caller's map; an unset name and an
// empty value both read as "".
Getenv from(const Env& env) {
  return [env](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
}

// A single "hi" user message; light and web set the request flags the provider reacts to.
llm::Request ask(bool light = false, bool web = false, std::vector<llm::ToolSpec> tools = {}) {
  llm::Request r;
  r.Messages = {{"user", "hi"}};
  r.Tools = std::move(tools);
  r.Light = light;
  r.Web = web;
  return r;
}

// The default logger replaced by one in memory for the test's duration.
class CapturedLog {
 public:
  // The previous default is saved first so the destructor can put it back, keeping later tests'
  // logging unchanged.
  CapturedLog() : previous_(log::Default()) {
    log::SetDefault(std::make_shared<log::Logger>(std::vector<std::shared_ptr<log::Sink>>{sink_}));
  }
  ~CapturedLog() { log::SetDefault(previous_); }
  std::string text() const { return sink_->text(); }

 private:
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<log::Logger> previous_;
};

class ProviderEnvTest : public ::testing::Test {
 protected:
  fakes::OpenAIServer deepseek;
  fakes::OpenAIServer bailian;
  CapturedLog log;

  // The key carries surrounding spaces so the tests see it trimmed in the Authorization header.
  Env deepseek_only() {
    return {{"DEEPSEEK_API_KEY", "  ds-key-0a1b2c3d  "}, {"DEEPSEEK_BASE_URL", deepseek.base_url()}};
  }
};

TEST_F(ProviderEnvTest, DeepSeekAlone) {
  ASSERT_OK_AND_ASSIGN(auto setup, ProviderFromEnvWith(from(deepseek_only())));
  ASSERT_TRUE(setup.provider);
  EXPECT_EQ(setup.provider->Name(), "deepseek");
  // 4800 is the limit when LLM_MAX_TOKENS is not set.
  EXPECT_EQ(setup.maxTokens, 4800);

  // The reply must be queued before the call, or the fake server has nothing to send back.
  deepseek.enqueue(Reply::Stream().text("ok").done());
  std::vector<llm::Event> events;
  ASSERT_OK_AND_ASSIGN(auto r, setup.provider->Stream(Context::Background(), ask(true, true),
                                                      [&](const llm::Event& e) { events.push_back(e); }));
  EXPECT_EQ(r.Provider, "deepseek");
  EXPECT_EQ(r.Model, "deepseek-flash");
  const auto req = deepseek.requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer ds-key-0a1b2c3d");
  // Thinking switch and web tools are on for this service.
  EXPECT_EQ(req.body,
            R"({"thinking":{"type":"disabled"},"model":"deepseek-flash","stream":true,)"
            R"("stream_options":{"include_usage":true},"max_tokens":3200,"messages":[{"role":"user","content":"hi"}],)"
            R"("tools":[{"type":"deepseek_web_search"},{"type":"deepseek_read_url"}]})");
  // Every call is metered into the default logger.
  EXPECT_THAT(log.text(), HasSubstr("level=INFO msg=llm_call request_id=\"\" attempt=0 step=0 provider=deepseek "
                                    "model=deepseek-flash outcome=ok"));
}

// With only the key set, this service's address and model are filled in and its three feature
// flags are on.
TEST(ServiceConfigs, OnlyTheDeepSeekKeyGivesTheBuiltInAddressAndModel) {
  const std::vector<llm::OpenAIConfig> configs = ServiceConfigs(from({{"DEEPSEEK_API_KEY", " ds-key "}}));
  ASSERT_EQ(configs.size(), 1u);
  const llm::OpenAIConfig& c = configs[0];
  EXPECT_EQ(c.Name, "deepseek");
  EXPECT_EQ(c.APIKey, "ds-key");
  EXPECT_EQ(c.BaseURL, "https://api.deepseek.com/v1");
  EXPECT_EQ(c.Model, "deepseek-flash");
  EXPECT_TRUE(c.ThinkingToggle && c.WebTools && c.EchoReasoning);
  EXPECT_FALSE(c.DisableThinkingWithTools);
  // Left to the client's own defaults.
  EXPECT_EQ(c.MaxTokens, 0);
  EXPECT_EQ(c.HTTPClient, nullptr);
}

TEST_F(ProviderEnvTest, NoKeyNoProvider) {
  // A whitespace-only key counts as missing, and a model alone starts nothing; having no provider
  // is not an error.
  for (const Env& env : {Env{}, Env{{"DEEPSEEK_API_KEY", " \t "}, {"BAILIAN_MODEL", "q"}}}) {
    ASSERT_OK_AND_ASSIGN(auto setup, ProviderFromEnvWith(from(env)));
    EXPECT_FALSE(setup.provider);
    EXPECT_EQ(setup.maxTokens, 4800);
  }
}

TEST_F(ProviderEnvTest, AServiceWithoutAddressOrModelFailsTheSetUp) {
  // A bailian key with either the model or the base URL missing fails the whole set-up with an
  // error naming the service.
  for (const Env& env : {Env{{"BAILIAN_API_KEY", "bl-key"}, {"BAILIAN_BASE_URL", bailian.base_url()}},
                         Env{{"BAILIAN_API_KEY", "bl-key"}, {"BAILIAN_MODEL", "qwen"}}}) {
    auto setup = ProviderFromEnvWith(from(env));
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error().text(), R"(llm: 提供方 "bailian" 缺少 BaseURL/APIKey/Model)");
  }
}

TEST_F(ProviderEnvTest, BothServicesDeepSeekFirst) {
  Env env = deepseek_only();
  env["BAILIAN_API_KEY"] = "bl-key";
  env["BAILIAN_BASE_URL"] = bailian.base_url();
  env["BAILIAN_MODEL"] = "qwen";
  ASSERT_OK_AND_ASSIGN(auto setup, ProviderFromEnvWith(from(env)));
  EXPECT_EQ(setup.provider->Name(), "deepseek");

  // The 503 makes the first service fail, so the call moves on to bailian and reports one switch
  // event.
  deepseek.enqueue(Reply::Status(503, "overloaded"));
  bailian.enqueue(Reply::Stream().text("from bailian").done());
  std::vector<std::string> switches;
  ASSERT_OK_AND_ASSIGN(auto r, setup.provider->Stream(Context::Background(), ask(true), [&](const llm::Event& e) {
    if (e.Kind == llm::EventSwitch) switches.push_back(e.Provider);
  }));
  EXPECT_EQ(r.Provider, "bailian");
  EXPECT_THAT(switches, ::testing::ElementsAre("bailian"));
  // After the switch the provider reports the service that answered.
  EXPECT_EQ(setup.provider->Name(), "bailian");
  // No thinking switch for this service.
  EXPECT_THAT(bailian.requests().at(0).body, ::testing::StartsWith(R"({"model":"qwen",)"));
  // Each service call is metered on its own.
  EXPECT_THAT(log.text(),
              HasSubstr("level=WARN msg=llm_call request_id=\"\" attempt=0 step=0 provider=deepseek model=\"\" "
                        "outcome=error"));
  EXPECT_THAT(log.text(), HasSubstr("provider=bailian model=qwen outcome=ok"));
}

TEST_F(ProviderEnvTest, TokenLimit) {
  const std::pair<std::string, int64_t> cases[] = {
      {"abc", 4800}, {"0", 4800}, {"-5", 4800}, {" 6000", 4800}, {"6000", 6000}, {"+7000", 7000}, {"", 4800},
  };
  for (const auto& [value, want] : cases) {
    auto setup = ProviderFromEnvWith(from({{"LLM_MAX_TOKENS", value}}));
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->maxTokens, want) << '"' << value << '"';
  }
}

// Every reply waits at the gate, so the number of requests that reach the server while held equals
// the concurrency limit; "0" and "x" both fall back to the default of 8, which lets all three
// calls through.
TEST_F(ProviderEnvTest, ConcurrencyLimit) {
  struct Case {
    std::string value;
    size_t running;  // calls that reach the service while all are held
  };
  const Case cases[] = {{"2", 2}, {" 2 ", 2}, {"0", 3}, {"x", 3}};  // "x": the default of 8
  for (const auto& c : cases) {
    // A fresh server per case, so request counts start from zero.
    fakes::OpenAIServer server;
    server.set_responder([](const fakes::ReceivedRequest&) { return Reply::Stream().gate("go").text("x").done(); });
    Env env = {{"DEEPSEEK_API_KEY", "k"}, {"DEEPSEEK_BASE_URL", server.base_url()}, {"LLM_MAX_CONCURRENCY", c.value}};
    std::atomic<int> inflight{0};
    auto setup =
        ProviderFromEnvWith(from(env), {[&](providerOptions& o) { o.onInflight = [&](int d) { inflight += d; }; }});
    ASSERT_TRUE(setup);
    std::vector<std::future<tarvo::Result<llm::Result>>> calls;
    for (int i = 0; i < 3; ++i)
      calls.push_back(
          std::async(std::launch::async, [&] { return setup->provider->Stream(Context::Background(), ask(), {}); }));
    ASSERT_TRUE(server.wait_for_requests(c.running, 5s)) << c.value;
    // No further request may arrive within 200 ms while the first ones are held.
    EXPECT_FALSE(server.wait_for_requests(c.running + 1, 200ms)) << c.value;
    EXPECT_EQ(inflight.load(), int(c.running)) << c.value;
    server.open_gate("go");
    for (auto& f : calls) EXPECT_TRUE(f.get()) << c.value;
    // Once the gate opens every call finishes and the counter returns to zero.
    EXPECT_EQ(inflight.load(), 0);
  }
}

TEST_F(ProviderEnvTest, ThinkingWithTools) {
  const llm::ToolSpec tool{"t", "d", R"({"type":"object"})"};
  // Only the exact value "0" turns thinking off for requests that carry tools; " 0" and "" leave
  // the request without the thinking field.
  for (const auto& [value, off] : {std::pair<std::string, bool>{"0", true}, {" 0", false}, {"", false}}) {
    Env env = deepseek_only();
    env["LLM_THINKING_WITH_TOOLS"] = value;
    auto setup = ProviderFromEnvWith(from(env));
    ASSERT_TRUE(setup);
    deepseek.enqueue(Reply::Stream().done());
    ASSERT_TRUE(setup->provider->Stream(Context::Background(), ask(false, false, {tool}), {}));
    EXPECT_EQ(deepseek.requests().back().body.starts_with(R"({"thinking":{"type":"disabled"},)"), off)
        << '"' << value << '"';
  }
}

TEST_F(ProviderEnvTest, Router) {
  auto setup = ProviderFromEnvWith(from(deepseek_only()));
  ASSERT_TRUE(setup);
  // Surrounding spaces are trimmed before the value is compared with "0", so " 0 " also turns the
  // router off, while "00" and "false" keep it on.
  for (const auto& [value, on] : {std::pair<std::string, bool>{" 0 ", false},
                                  {"0", false},
                                  {"", true},
                                  {"1", true},
                                  {"00", true},
                                  {"false", true}}) {
    auto router = RouterFromEnv(setup->provider, from({{"AGENT_ROUTER", value}}));
    // The router is either the provider itself or null.
    EXPECT_EQ(router == setup->provider, on) << '"' << value << '"';
    EXPECT_EQ(router == nullptr, !on) << '"' << value << '"';
  }
  // Without a provider there is no router whatever the setting.
  EXPECT_EQ(RouterFromEnv(nullptr, from({})), nullptr);
}

TEST_F(ProviderEnvTest, KeysNeverReachLogsSpansOrErrors) {
  trace::InMemoryRecorder spans;
  const std::string key = "sk-live-5ecret5ecret";
  Env env = {{"DEEPSEEK_API_KEY", key}, {"DEEPSEEK_BASE_URL", deepseek.base_url()}};
  auto setup = ProviderFromEnvWith(from(env), {[](providerOptions& o) { o.tracer = trace::GetTracer("tarvo/agent"); }});
  ASSERT_TRUE(setup);
  // A service that echoes the credential it was given.
  deepseek.set_responder([](const fakes::ReceivedRequest& req) {
    return Reply::Status(401, R"({"error":"bad key )" + req.header("Authorization") + R"("})");
  });
  auto failed = setup->provider->Stream(Context::Background(), ask(), {});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().text(), HasSubstr("llm_http_401 (deepseek)"));

  // The responder cancels the context itself and then stalls, so the call ends by cancellation
  // rather than by the 30 s pause.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  deepseek.set_responder([&](const fakes::ReceivedRequest&) {
    cancel();
    return Reply::Stream().pause(30s);
  });
  auto canceled = setup->provider->Stream(ctx, ask(), {});
  ASSERT_FALSE(canceled);

  EXPECT_THAT(log.text(), HasSubstr("outcome=error"));
  EXPECT_THAT(log.text(), HasSubstr("outcome=canceled"));
  EXPECT_THAT(log.text(), HasSubstr("error=\"llm_http_401 (deepseek): {\\\"error\\\":\\\"bad key Bearer ***\\\"}\""));
  // Every string the call could have produced is gathered: log text, both errors, and span
  // attributes, event attributes and status descriptions.
  std::string everything = log.text() + failed.error().text() + canceled.error().text();
  for (const auto& s : spans.spans()) {
    for (const auto& a : s.attributes)
      if (auto* v = std::get_if<std::string>(&a.value)) everything += *v;
    for (const auto& e : s.events)
      for (const auto& a : e.attributes)
        if (auto* v = std::get_if<std::string>(&a.value)) everything += *v;
    everything += s.status_description;
  }
  // Both failed calls, the 401 and the canceled one, open an llm.stream span.
  EXPECT_EQ(spans.named("llm.stream").size(), 2u);
  EXPECT_THAT(everything, HasSubstr("Bearer ***"));
  EXPECT_THAT(everything, Not(HasSubstr(key)));
}

}  // namespace
}  // namespace tarvo::agent
