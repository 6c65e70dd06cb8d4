// One synchronisation pass over loopback HTTP against the fake service:
// uploading N fresh records (pushed in batches of 200 and confirmed), and
// pulling N records another device wrote (in pages of 100). Each iteration
// starts from a fresh store enrolled in a fresh space, set up untimed.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>

#include "fakes/sync_service.h"
#include "local/store.h"
#include "testing/temp_dir.h"

namespace {

using tarvo::Context;
using tarvo::local::Mutation;
using tarvo::local::Store;

// One small plan record in JSON, stored unchanged as the value of every record both benchmarks
// create.
const std::string kPlan =
    R"({"plan":{"id":"p","title":"期末复习","timezone":"Asia/Shanghai"},"task_defs":[],"constraints":[],"blocks":[)"
    R"({"id":"eng-1","title":"复习","start":"2026-03-02T01:00:00.000Z","end":"2026-03-02T02:00:00.000Z"}]})";

// Opens a database in dir, makes a store on it and enrolls it with the fake service's origin; any
// failure aborts.
std::unique_ptr<Store> Enrolled(const tarvo::testing::TempDir& dir, tarvo::fakes::SyncService& service) {
  auto db = tarvo::local::Database::Open(dir.file("tarvo.db"));
  auto store = Store::New(*db);
  if (!db || !store || !(*store)->Enroll(Context::Background(), service.origin(), "bench", "")) std::abort();
  return std::move(*store);
}

void BM_PushPass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // Service, folder, store and the n records are all set up while timing is paused.
    state.PauseTiming();
    tarvo::fakes::SyncService service;
    tarvo::testing::TempDir dir;
    auto store = Enrolled(dir, service);
    std::vector<Mutation> m;
    // Keys are zero-padded to five digits, plan-00042 for i = 42, so they sort in index order.
    for (int i = 0; i < n; ++i) m.push_back({"plans", fmt::format("plan-{:05}", i), {kPlan}, false});
    if (!store->Write(Context::Background(), m, std::nullopt)) std::abort();
    state.ResumeTiming();
    // Only this sync pass is timed; an error in its result aborts.
    if (store->Sync(Context::Background()).error) std::abort();
    state.PauseTiming();
    // The store is closed while paused so that its teardown is not counted.
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PushPass)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_PullPass(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    tarvo::fakes::SyncService service;
    tarvo::testing::TempDir dir;
    auto store = Enrolled(dir, service);
    // The store's own device id, read from its connection after enrolling, is passed to
    // service.put for each record.
    const std::string device = store->connection(Context::Background()).value().device_id;
    for (int i = 0; i < n; ++i) service.put(device, "plans", fmt::format("plan-{:05}", i), kPlan);
    state.ResumeTiming();
    auto r = store->Sync(Context::Background());
    // The pull must both succeed and report that something changed.
    if (r.error || !r.changed) std::abort();
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_PullPass)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
