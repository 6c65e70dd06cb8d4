// The chat endpoint over loopback: how soon a client hears "accepted", how
// long a frame takes from the journal to the client, and how many frames
// one stream carries per second. Journals: 0 in memory with subscriptions,
// 1 the local database (its readers poll), 2 none (direct mode).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include "agent/chat.h"
#include "agent/idle_provider.h"
#include "agent/memory_journal.h"
#include "local/journal.h"
#include "local/store.h"
#include "net/event_stream.h"
#include "testing/raw_http.h"

namespace tarvo::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The endpoint on a loopback server, on the journal named by kind.
class Bench {
 public:
  Bench(int kind, TurnFn turn) {
    if (kind == 0) journal_ = std::make_shared<testing::MemoryJournal>();
    if (kind == 1) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "tarvo_chat_bench_XXXXXX").string();
      dir_ = ::mkdtemp(tmpl.data());
      db_ = local::Database::Open((dir_ / "tarvo.db").string()).value();
      store_ = std::move(local::Store::New(db_).value());
      journal_ = std::make_shared<local::Journal>(db_);
    }
    chat_.Provider = std::make_shared<testing::IdleProvider>();
    chat_.Journal = journal_;
    chat_.Runs = std::make_shared<RunRegistry>();
    chat_.Turn = std::move(turn);
    net::ServerOptions o;
    o.max_workers = 32;
    o.admit = [this](const net::RequestHead& head) { return chat_.Admit(head); };
    o.serve = [this](net::IncomingRequest& req, net::Exchange& x) {
      const Chat c = chat_;
      c.ServeHTTP(req, x);
    };
    server_ = std::move(net::Server::Start(std::move(o)).value());
  }
  ~Bench() {
    server_->stop();
    chat_.Detached->Stop();
    if (store_) store_->Close();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string post(std::string_view id) const {
    const std::string body = "{\"text\":\"安排下周的复习\",\"request_id\":\"" + std::string(id) + "\"}";
    return "POST /chat HTTP/1.1\r\nHost: " + server_->host() + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }
  int port() const { return server_->port(); }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<local::Database> db_;
  std::unique_ptr<local::Store> store_;
  std::shared_ptr<Journal> journal_;
  Chat chat_;
  std::unique_ptr<net::Server> server_;
};

std::string Accepted(const ChatInput& in) {
  return net::Frame(1, "accepted", accepted{in.request_id, in.conversation_id, 1}).value();
}

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// From sending the request to reading the accepted frame, on a fresh
// connection each time.
void BM_RequestToAccepted(benchmark::State& state) {
  Bench bench(static_cast<int>(state.range(0)), [](const Context&, const Emit& emit, const Chat&, ChatInput& in) {
    (void)emit(Accepted(in));
    (void)emit(net::Frame(2, "done", doneFrame{2}).value());
    return TurnResult{"completed", {}};
  });
  std::vector<double> us;
  int64_t n = 0;
  for (auto _ : state) {
    tarvo::testing::RawConnection c(bench.port());
    const auto t0 = Clock::now();
    c.send(bench.post("acc-" + std::to_string(n++)));
    const std::string got = c.read(5s, "event: accepted");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (got.find("event: accepted") == std::string::npos) state.SkipWithError("no accepted frame");
    c.read(5s);  // to the end of the run, so runs do not pile up
  }
  Percentiles(state, us);
}
BENCHMARK(BM_RequestToAccepted)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One frame at a time: the turn stamps the time, appends the frame, and the
// client notes when it arrives.
void BM_AppendToClient(benchmark::State& state) {
  struct Shared {
    Signal go;
    std::atomic<int64_t> stamped{0};  // steady-clock nanoseconds before the append
    std::atomic<bool> stop{false};
  };
  auto sh = std::make_shared<Shared>();
  Bench bench(static_cast<int>(state.range(0)), [sh](const Context& ctx, const Emit& emit, const Chat&, ChatInput& in) {
    if (!emit(Accepted(in))) return TurnResult{"failed", {}};
    for (int64_t k = 0; sh->go.wait(ctx) && !sh->stop; ++k) {
      auto frame = net::Frame(2, "delta", delta{2, "第" + std::to_string(k) + "段：周三下午写报告", 0}).value();
      sh->stamped = Clock::now().time_since_epoch().count();
      if (!emit(frame)) break;
    }
    return TurnResult{"completed", {}};
  });
  tarvo::testing::RawConnection c(bench.port());
  c.send(bench.post("lat"));
  std::string got = c.read(5s, "event: accepted");
  std::vector<double> us;
  int64_t k = 0;
  for (auto _ : state) {
    sh->go.notify();
    const std::string want = "\"第" + std::to_string(k++) + "段";
    got = c.read(5s, want);
    const int64_t arrived = Clock::now().time_since_epoch().count();
    if (got.find(want) == std::string::npos) {
      state.SkipWithError("frame lost");
      break;
    }
    us.push_back(static_cast<double>(arrived - sh->stamped.load()) / 1000.0);
  }
  sh->stop = true;
  sh->go.notify();
  if (!us.empty()) Percentiles(state, us);
}
BENCHMARK(BM_AppendToClient)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A turn that emits 5000 delta frames as fast as it can; the client reads
// the whole stream.
void BM_FramesPerSecond(benchmark::State& state) {
  constexpr int kFrames = 5000;
  Bench bench(static_cast<int>(state.range(0)), [](const Context&, const Emit& emit, const Chat&, ChatInput& in) {
    if (!emit(Accepted(in))) return TurnResult{"failed", {}};
    for (int k = 0; k < kFrames; ++k)
      if (!emit(net::Frame(2, "delta", delta{2, "周三下午三点到五点写报告。", 0}).value())) break;
    (void)emit(net::Frame(3, "done", doneFrame{3}).value());
    return TurnResult{"completed", {}};
  });
  int64_t n = 0;
  for (auto _ : state) {
    tarvo::testing::RawConnection c(bench.port());
    c.send(bench.post("fps-" + std::to_string(n++)));
    const std::string got = c.read(60s);
    if (got.find("event: done") == std::string::npos) state.SkipWithError("stream cut short");
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_FramesPerSecond)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo::agent
