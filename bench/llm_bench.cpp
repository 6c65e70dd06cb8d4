// Model access costs: decoding a streamed answer, the layers every call
// passes through, and many streamed calls at once against the fake service.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstring>
#include <memory>
#include <string>

#include "fakes/openai_server.h"
#include "llm/chain.h"
#include "llm/completion_reader.h"
#include "llm/limit.h"
#include "llm/metering.h"
#include "llm/openai.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;

// An answer as a service streams it: reasoning, then text in small
// increments, a tool call in pieces, keep-alive comments, usage, done.
std::string recorded_stream(int chunks) {
  // Out of chunks lines, the first tenth are reasoning, then text follows until the last 20, which
  // are tool-call pieces. A keep-alive comment goes before chunks 0, 200 and so on. For 2000 that
  // gives 200 reasoning, 1780 text, 20 tool-call lines and 10 keep-alives.
  std::string out;
  for (int i = 0; i < chunks; ++i) {
    std::string line;
    if (i % 200 == 0) out += ": keep-alive\n\n";
    if (i < chunks / 10) {
      line = R"({"id":"c-1","object":"chat.completion.chunk","created":1714527000,"model":"m","choices":[{"index":0,)"
             R"("delta":{"reasoning_content":"先看一下这周的安排，"},"finish_reason":null}]})";
    } else if (i < chunks - 20) {
      line = R"({"id":"c-1","object":"chat.completion.chunk","created":1714527000,"model":"m","choices":[{"index":0,)"
             R"("delta":{"content":"周三下午三点到五点写报告。"},"finish_reason":null}]})";
    } else {
      line = R"({"id":"c-1","object":"chat.completion.chunk","created":1714527000,"model":"m","choices":[{"index":0,)"
             R"("delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"day\":\"2024-05-01\"}"}}]},)"
             R"("finish_reason":null}]})";
    }
    out += "data: " + line + "\n\n";
  }
  // The usage line has an empty choices array and comes after every delta, just before the closing
  // [DONE].
  out +=
      R"(data: {"choices":[],"usage":{"prompt_tokens":5000,"completion_tokens":900,"prompt_cache_hit_tokens":4000}})";
  out += "\n\ndata: [DONE]\n\n";
  return out;
}

// The stream is built once on first use and shared by both decoding benchmarks, so they measure
// the same bytes.
const std::string& stream_2000() {
  static const std::string s = recorded_stream(2000);
  return s;
}

void BM_DecodeStream(benchmark::State& state) {
  const std::string& data = stream_2000();
  for (auto _ : state) {
    size_t at = 0;
    llm::BufferedReader r([&](char* buf, size_t n) -> tarvo::Result<size_t> {
      // Each read hands over at most 16384 bytes. Once at reaches data.size(), the remaining size
      // is 0, so the reader returns 0 at the end of the data.
      const size_t k = std::min({n, size_t{16384}, data.size() - at});  // pieces as the transfer hands them over
      std::memcpy(buf, data.data() + at, k);
      at += k;
      return k;
    });
    size_t events = 0;
    auto res = llm::readStream(r, [&](const llm::Event&) { ++events; });
    if (!res) state.SkipWithError(res.error().text().c_str());
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_DecodeStream);

// simdjson parsing the JSON of every data line of the same stream, for scale.
void BM_SimdjsonParseSameBytes(benchmark::State& state) {
  const std::string& data = stream_2000();
  std::vector<simdjson::padded_string> payloads;
  // Splitting on newlines and keeping only lines that start with "data: {" leaves out keep-alives,
  // blank lines and [DONE]. substr(6) drops the "data: " prefix. All of this happens before the
  // loop, so only parsing is timed.
  for (size_t at = 0; at < data.size();) {
    size_t end = data.find('\n', at);
    if (end == std::string::npos) end = data.size();
    std::string_view line(data.data() + at, end - at);
    if (line.starts_with("data: {")) payloads.emplace_back(line.substr(6));
    at = end + 1;
  }
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& p : payloads) {
      simdjson::dom::element doc;
      // get returns a non-zero error code when parsing fails.
      if (parser.parse(p).get(doc)) state.SkipWithError("parse failed");
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_SimdjsonParseSameBytes);

// Log lines are formatted and then dropped, so the metering and chain logging cost is counted
// without any output.
class NullSink : public log::Sink {
 public:
  void write(std::string_view) override {}
};

// The layers the agent's provider has: limit, then chain, then metering.
llm::ProviderPtr layered(llm::ProviderPtr client) {
  // One logger serves both the metering recorder and the chain. The limit is added last, so a call
  // passes through limit, chain and metering before it reaches the client.
  auto logger = std::make_shared<log::Logger>(std::vector<std::shared_ptr<log::Sink>>{std::make_shared<NullSink>()});
  auto metered = llm::Wrap(client, {llm::Metered(llm::LogRecorder(logger))});
  auto chain = llm::NewChain({metered}, {[logger](llm::Chain& c) { c.logger = logger; }});
  return llm::Wrap(chain, {llm::LimitedWithObserver(8, {}, {})});
}

// Returns at once after one text event and does no I/O, so the gap between Arg(0) and Arg(1) is
// the cost of the layers alone.
class Instant : public llm::Provider {
 public:
  std::string Name() const override { return "instant"; }
  tarvo::Result<llm::Result> Stream(const Context&, const llm::Request&, const llm::EventFn& on) const override {
    llm::emit(on, llm::Event{llm::EventText, "好", {}});
    llm::Result r;
    r.Content = "好";
    r.Provider = "instant";
    return r;
  }
};

llm::Request question() {
  llm::Request r;
  r.Messages = {{"user", "明天下午有空吗？"}};
  return r;
}

// The layers alone, over a provider that answers at once.
void BM_LayersOverInstantProvider(benchmark::State& state) {
  auto bare = std::make_shared<Instant>();
  llm::ProviderPtr p = state.range(0) ? layered(bare) : llm::ProviderPtr(bare);
  const auto req = question();
  for (auto _ : state) {
    auto r = p->Stream(Context::Background(), req, [](const llm::Event&) {});
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(state.range(0) ? "chain+metering+limit" : "bare");
}
BENCHMARK(BM_LayersOverInstantProvider)->Arg(0)->Arg(1);

// The client is handed to the config by address. Members are destroyed in reverse order, so openai
// goes before client.
struct Service {
  fakes::OpenAIServer server{fakes::OpenAIServer::Options{.threads = 96}};
  net::Client client;
  std::shared_ptr<llm::OpenAI> openai;

  explicit Service(int chunks) {
    // Each request is answered with chunks text pieces, then usage, then the end of the stream.
    server.set_responder([chunks](const fakes::ReceivedRequest&) {
      fakes::Reply r = fakes::Reply::Stream();
      for (int i = 0; i < chunks; ++i) r.text("周三下午写报告。");
      return r.usage(R"({"prompt_tokens":900,"completion_tokens":40})").done();
    });
    llm::OpenAIConfig cfg;
    cfg.Name = "fake";
    cfg.BaseURL = server.base_url();
    cfg.APIKey = "k";
    cfg.Model = "m";
    cfg.HTTPClient = &client;
    openai = *llm::NewOpenAI(cfg);
  }
};

// One streamed call of 20 chunks over loopback, bare and through the layers.
void BM_CallOverLoopback(benchmark::State& state) {
  // Being static, one server and client serve both Arg(0) and Arg(1) runs, and they stay up until
  // the program exits.
  static Service service(20);
  llm::ProviderPtr p = state.range(0) ? layered(service.openai) : llm::ProviderPtr(service.openai);
  const auto req = question();
  for (auto _ : state) {
    auto r = p->Stream(Context::Background(), req, [](const llm::Event&) {});
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  state.SetLabel(state.range(0) ? "chain+metering+limit" : "bare");
}
BENCHMARK(BM_CallOverLoopback)->Arg(0)->Arg(1)->UseRealTime();

// 64 streamed calls at once, each of 50 chunks.
void BM_Concurrent64Streams(benchmark::State& state) {
  // Static initialisation runs once even with 64 threads. Every thread then loops over Stream on
  // the same OpenAI provider, which keeps 64 calls in flight against the server's 96 threads.
  static Service service(50);
  const auto req = question();
  for (auto _ : state) {
    auto r = service.openai->Stream(Context::Background(), req, [](const llm::Event&) {});
    if (!r) state.SkipWithError(r.error().text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Concurrent64Streams)->Threads(64)->UseRealTime();

}  // namespace

