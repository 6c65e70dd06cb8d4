// Many threads on one store: conditional writes, readers during writes, and
// a journal read while it is appended.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <map>
#include <thread>

#include "local/temp_store.h"
#include "testing/result.h"

namespace tarvo::local {
namespace {

using testing::OpenStore;
using testing::Put;
using testing::TempDir;

const Context bg = Context::Background();

// Every round, all threads try to write against the same revision: exactly
// one wins, and its records are there once.
TEST(StoreConcurrency, OneConditionalWriteWinsEachRound) {
  TempDir dir;
  auto store = OpenStore(dir.file("tarvo.db"));
  constexpr int kThreads = 8, kRounds = 100;
  std::vector<std::vector<int>> wins(kRounds);
  std::mutex wins_mu;
  std::atomic<int64_t> base{0};
  std::barrier sync(kThreads, [&]() noexcept { base = store->Snapshot(bg).value().revision; });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();  // base is now the revision all threads start from
        const std::string v = "{\"round\":" + std::to_string(round) + ",\"thread\":" + std::to_string(t) + "}";
        ASSERT_OK_AND_ASSIGN(const bool won,
                             store->Write(bg,
                                          {Put("plans", "round-" + std::to_string(round), v), Put("kv", "last", v),
                                           Put("shared", "t" + std::to_string(t) + "-r" + std::to_string(round), v)},
                                          base.load()));
        if (won) {
          std::lock_guard lock(wins_mu);
          wins[round].push_back(t);
        }
        sync.arrive_and_wait();  // everyone done before the next base is read
      }
    });
  for (auto& th : threads) th.join();

  auto snap = store->Snapshot(bg).value();
  EXPECT_EQ(snap.revision, kRounds);
  ASSERT_EQ(snap.plans.size(), static_cast<size_t>(kRounds));
  auto shared = store->List(bg, "shared").value();
  ASSERT_EQ(shared.size(), static_cast<size_t>(kRounds));
  std::map<std::string, std::string> shared_by_key;
  for (const auto& e : shared) shared_by_key[e.key] = e.value.text;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(wins[round].size(), 1u) << "round " << round;
    const int t = wins[round][0];
    const std::string v = "{\"round\":" + std::to_string(round) + ",\"thread\":" + std::to_string(t) + "}";
    EXPECT_EQ(store->Get(bg, "plans", "round-" + std::to_string(round)).value(), v);
    EXPECT_EQ(shared_by_key["t" + std::to_string(t) + "-r" + std::to_string(round)], v);
  }
  ASSERT_EQ(snap.kv.size(), 1u);
  EXPECT_EQ(snap.kv[0].value.text, "{\"round\":" + std::to_string(kRounds - 1) + ",\"thread\":" +
                                       std::to_string(wins[kRounds - 1][0]) + "}");
}

// A reader sees either all of a write or none of it, and the revision that
// goes with what it sees.
TEST(StoreConcurrency, ReadersNeverSeeHalfAWrite) {
  TempDir dir;
  auto store = OpenStore(dir.file("tarvo.db"));
  constexpr int kWrites = 400;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= kWrites; ++i) {
      const std::string v = std::to_string(i);
      ASSERT_TRUE(store->Write(bg, {Put("kv", "a", v), Put("plans", "p", v), Put("kv", "b", v)}, i - 1).value());
    }
    done = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> observed{0};
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      int64_t last = 0;
      while (!done) {
        ASSERT_OK_AND_ASSIGN(auto snap, store->Snapshot(bg));
        if (snap.revision == 0) {
          EXPECT_TRUE(snap.kv.empty() && snap.plans.empty());
          continue;
        }
        ASSERT_EQ(snap.kv.size(), 2u);
        ASSERT_EQ(snap.plans.size(), 1u);
        const std::string want = std::to_string(snap.revision);
        EXPECT_EQ(snap.kv[0].value.text, want);
        EXPECT_EQ(snap.kv[1].value.text, want);
        EXPECT_EQ(snap.plans[0].value.text, want);
        EXPECT_GE(snap.revision, last);
        last = snap.revision;
        ++observed;
      }
    });
  writer.join();
  for (auto& r : readers) r.join();
  EXPECT_GT(observed.load(), 0);
}

// One thread appends while several read the journal the way the chat
// endpoint streams it: every reader gets every frame once, in order.
TEST(JournalConcurrency, ReadersFollowAnAppendedRun) {
  TempDir dir;
  auto store = OpenStore(dir.file("tarvo.db"));
  Journal journal(store->database());
  ASSERT_TRUE(journal.Begin(bg, "run", "conv", ""));
  constexpr int kFrames = 2000, kReaders = 4;
  auto frame = [](int i) { return "id: " + std::to_string(i) + "\ndata: {\"seq\":" + std::to_string(i) + "}\n\n"; };

  std::vector<std::vector<std::string>> got(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      for (;;) {
        ASSERT_OK_AND_ASSIGN(auto read, journal.Read(bg, "run", "", static_cast<int64_t>(got[r].size())));
        got[r].insert(got[r].end(), read.frames.begin(), read.frames.end());
        if (read.finished) return;
        std::this_thread::yield();
      }
    });
  for (int i = 1; i <= kFrames; ++i) ASSERT_TRUE(journal.Append(bg, "run", frame(i)));
  ASSERT_TRUE(journal.Finish(bg, "run", "completed", {}));
  for (auto& t : readers) t.join();

  for (int r = 0; r < kReaders; ++r) {
    ASSERT_EQ(got[r].size(), static_cast<size_t>(kFrames)) << "reader " << r;
    for (int i = 1; i <= kFrames; ++i) ASSERT_EQ(got[r][i - 1], frame(i)) << "reader " << r;
  }
}

}  // namespace
}  // namespace tarvo::local
