// The local store and run journal on a real database file.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "local/journal.h"
#include "local/store.h"
#include "testing/temp_dir.h"

namespace tarvo::local {
namespace {

// One background context, shared by every store and journal call below.
const Context bg = Context::Background();

// Opens a fresh database file in its own temporary folder and a store on it; a failure to open
// aborts the run.
class BenchDb {
 public:
  BenchDb() {
    auto db = Database::Open(dir_.file("tarvo.db"));
    if (!db) std::abort();
    db_ = *db;
    store_ = std::move(Store::New(db_).value());
  }
  // Closes the store explicitly before any member is destroyed.
  ~BenchDb() { store_->Close(); }
  Store& store() { return *store_; }
  const std::shared_ptr<Database>& db() { return db_; }

 private:
  // Declared first so it is destroyed last, after the store and database handle that use its file.
  tarvo::testing::TempDir dir_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<Store> store_;
};

// Builds a JSON object of exactly bytes bytes by padding notes with one letter chosen by seed: for
// seed 1 and 2048 bytes, the 19-byte prefix and 2-byte tail leave 2027 'b's. When bytes is too
// small, no padding is added and the text is longer than asked.
std::string json_text(size_t bytes, int seed) {
  std::string v = "{\"id\":\"" + std::to_string(seed) + "\",\"notes\":\"";
  v.append(bytes > v.size() + 2 ? bytes - v.size() - 2 : 0, static_cast<char>('a' + seed % 26));
  return v + "\"}";
}

Mutation put(std::string store, std::string key, std::string value) {
  return Mutation{std::move(store), std::move(key), jsjson::Raw{std::move(value)}, false};
}

// Aborts when the write errors and also when it returns a false answer, so a refused conditional
// write stops the benchmark instead of being timed.
void write_or_die(Store& store, const std::vector<Mutation>& ms, std::optional<int64_t> base) {
  auto r = store.Write(bg, ms, base);
  if (!r || !*r) std::abort();
}

// Median and 99th percentile of per-call times, as counters.
void ReportPercentiles(benchmark::State& state, std::vector<double>& us) {
  // Sorts in place; with 2000 samples, p50 reads index 1000 and p99 reads index min(1999, 1980) =
  // 1980.
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// One conditional write of one plan record, the interface's commonest call,
// with the store's own settings (0) and others for comparison.
void BM_WriteOne(benchmark::State& state) {
  BenchDb db;
  static const char* kSettings[] = {
      "",
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;",
      "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;",
  };
  const char* setting = kSettings[state.range(0)];
  std::string label;
  auto configured = db.db()->run(bg, [&](Conn& c) -> Status {
    std::string mode, sync;
    Status ok = *setting != '\0' ? c.script(setting) : Status();
    if (ok) ok = c.query("PRAGMA journal_mode", {}, [&](const Row& r) { mode = r.text(0); });
    if (ok) ok = c.query("PRAGMA synchronous", {}, [&](const Row& r) { sync = r.text(0); });
    label = std::string(*setting == '\0' ? "store: " : "") + mode + " synchronous=" + sync;
    return ok;
  });
  if (!configured) std::abort();
  state.SetLabel(label);
  const std::string value = json_text(2048, 1);
  std::vector<double> us;
  int64_t rev = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Keys cycle through p0 to p49, so iteration 137 writes p37; the base passed is the count of
    // earlier writes, and a refused write aborts.
    write_or_die(db.store(), {put("plans", "p" + std::to_string(rev % 50), value)}, rev);
    // Each call is timed on its own with a steady clock so the percentiles describe single writes,
    // not a loop average.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    ++rev;
  }
  ReportPercentiles(state, us);
}
BENCHMARK(BM_WriteOne)->Arg(0)->Arg(1)->Arg(2)->Iterations(2000)->UseRealTime();

// The floor under a durable write: appending 2 KiB to a file on the same disk
// (the database's temporary folder) and waiting for the disk to have it.
void BM_FsyncFloor(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarvo_bench_fsync_XXXXXX").string();
  // mkstemp replaces the trailing XXXXXX of tmpl in place, which is why the buffer must be
  // writable and why unlink later sees the real name.
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) std::abort();
  const std::string block(2048, 'x');
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // fdatasync waits until the appended data reaches the disk; a short write or failed sync
    // aborts. The file grows by 2 KiB per iteration, about 4 MB over the 2000.
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) || ::fdatasync(fd) != 0)
      std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  ::close(fd);
  ::unlink(tmpl.c_str());
  ReportPercentiles(state, us);
}
BENCHMARK(BM_FsyncFloor)->Iterations(2000)->UseRealTime();

void BM_Write1000(benchmark::State& state) {
  BenchDb db;
  std::vector<Mutation> ms;
  // Odd indices go to messages and even ones to plans, each keyed by a JSON array holding the
  // index; the same 1000 mutations are written again every iteration with no base.
  for (int i = 0; i < 1000; ++i) ms.push_back(put(i % 2 ? "messages" : "plans", "[\"conv\"," + std::to_string(i) + "]", json_text(512, i)));
  for (auto _ : state) write_or_die(db.store(), ms, std::nullopt);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_Write1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Snapshot500Plans50KB(benchmark::State& state) {
  BenchDb db;
  std::vector<Mutation> ms;
  // Seeds 0 to 499 keep the prefix short, so each value is exactly 51,200 bytes.
  for (int i = 0; i < 500; ++i) ms.push_back(put("plans", "plan-" + std::to_string(i), json_text(50 * 1024, i)));
  write_or_die(db.store(), ms, std::nullopt);
  int64_t bytes = 0;
  for (auto _ : state) {
    auto snap = db.store().Snapshot(bg);
    if (!snap || snap->plans.size() != 500) std::abort();
    // Counts the nominal payload of 500 values of 50 KiB, not the snapshot's own size.
    bytes += 500 * 50 * 1024;
    benchmark::DoNotOptimize(snap);
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Snapshot500Plans50KB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_List10000Messages(benchmark::State& state) {
  BenchDb db;
  std::vector<Mutation> ms;
  for (int i = 0; i < 10000; ++i) ms.push_back(put("messages", "[\"conv\"," + std::to_string(i) + "]", json_text(300, i)));
  write_or_die(db.store(), ms, std::nullopt);
  for (auto _ : state) {
    auto list = db.store().List(bg, "messages");
    if (!list || list->size() != 10000) std::abort();
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_List10000Messages)->Unit(benchmark::kMillisecond)->UseRealTime();

// One server-sent-event style frame whose id and seq both carry i, with text that includes
// multibyte UTF-8 characters.
std::string frame(int i) {
  return "event: delta\nid: " + std::to_string(i) + "\ndata: {\"seq\":" + std::to_string(i) +
         ",\"text\":\"一段回复的文字 some reply text\",\"attempt\":1}\n\n";
}

// A whole run of 10,000 frames appended one by one, as a turn does.
void BM_JournalAppend10000(benchmark::State& state) {
  BenchDb db;
  Journal journal(db.db());
  int run = 0;
  for (auto _ : state) {
    // A new run id per iteration, so each Begin starts a distinct run; nothing here removes
    // earlier runs.
    const std::string id = "run-" + std::to_string(run++);
    if (!journal.Begin(bg, id, "conv", "")) std::abort();
    for (int i = 1; i <= 10000; ++i)
      if (!journal.Append(bg, id, frame(i))) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_JournalAppend10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JournalRead10000(benchmark::State& state) {
  BenchDb db;
  Journal journal(db.db());
  if (!journal.Begin(bg, "run", "conv", "")) std::abort();
  for (int i = 1; i <= 10000; ++i)
    if (!journal.Append(bg, "run", frame(i))) std::abort();
  for (auto _ : state) {
    // The check requires all 10,000 frames back from this one call.
    auto read = journal.Read(bg, "run", "", 0);
    if (!read || read->frames.size() != 10000) std::abort();
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_JournalRead10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvo::local

