// The registry of running runs and the group that owns their threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/chat.h"
#include "testing/result.h"

namespace tarvo::agent {
namespace {

using namespace std::chrono_literals;

TEST(RunRegistry, NothingIsRegisteredWithoutIdOrCancelFunction) {
  RunRegistry runs;
  int cancels = 0;
  auto release_a = runs.Register("", "", [&] { ++cancels; });
  auto release_b = runs.Register("r1", "", nullptr);
  release_a();
  release_b();
  for (std::string_view id : {"", "r1"}) {
    auto done = runs.Cancel(id, "");
    ASSERT_FALSE(done);
    EXPECT_TRUE(Is(done.error(), ErrRunNotFound));
  }
  EXPECT_EQ(cancels, 0);
}

TEST(RunRegistry, CancelCallsTheRunsCancelAndItsDoneContextEndsWithTheRelease) {
  RunRegistry runs;
  std::atomic<int> cancels = 0;
  auto release = runs.Register("r1", "alice", [&] { ++cancels; });
  ASSERT_OK_AND_ASSIGN(auto done, runs.Cancel("r1", "alice"));
  EXPECT_EQ(cancels, 1);
  EXPECT_FALSE(done.Done());
  // Still registered until released: cancelling again cancels again.
  ASSERT_TRUE(runs.Cancel("r1", "alice"));
  EXPECT_EQ(cancels, 2);
  release();
  EXPECT_TRUE(done.Done());
  EXPECT_TRUE(Is(runs.Cancel("r1", "alice").error(), ErrRunNotFound));
}

TEST(RunRegistry, OwnersAreChecked) {
  RunRegistry runs;
  int cancels = 0;
  auto a = runs.Register("owned", "alice", [&] { ++cancels; });
  auto b = runs.Register("shared", "", [&] { ++cancels; });
  struct Case {
    std::string id, owner;
    bool allowed;
  };
  for (const Case& c : {Case{"owned", "bob", false}, Case{"owned", "", false}, Case{"owned", "alice", true},
                        Case{"shared", "bob", true}, Case{"shared", "", true}}) {
    auto done = runs.Cancel(c.id, c.owner);
    EXPECT_EQ(done.has_value(), c.allowed) << c.id << " by " << c.owner;
    if (!c.allowed) {
      EXPECT_TRUE(Is(done.error(), ErrRunForbidden)) << c.id << " by " << c.owner;
    }
  }
  EXPECT_EQ(cancels, 3);
}

TEST(RunRegistry, AReleaseActsOnceAndOnlyOnTheEntryItStored) {
  RunRegistry runs;
  int first = 0, second = 0;
  auto release_first = runs.Register("r1", "", [&] { ++first; });
  auto first_done = runs.Cancel("r1", "").value();
  auto release_second = runs.Register("r1", "", [&] { ++second; });
  // The replaced run's release ends its own done context and leaves the
  // new entry alone.
  release_first();
  EXPECT_TRUE(first_done.Done());
  auto second_done = runs.Cancel("r1", "");
  ASSERT_TRUE(second_done);
  EXPECT_EQ(second, 1);
  EXPECT_FALSE(second_done->Done());
  // A second call of a release does nothing, even after a new entry came.
  release_second();
  auto release_third = runs.Register("r1", "", [] {});
  release_second();
  EXPECT_TRUE(runs.Cancel("r1", ""));
  release_third();
}

TEST(RunRegistry, CancelFunctionsRunOutsideTheLock) {
  RunRegistry runs;
  std::function<void()> release;
  // A cancel function that uses the registry, as a run ending at once does.
  release = runs.Register("r1", "", [&] {
    release();
    (void)runs.Cancel("other", "");
  });
  auto done = runs.Cancel("r1", "");
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->Done());
}

TEST(RunRegistry, ConcurrentRunsComeAndGo) {
  RunRegistry runs;
  std::vector<std::thread> threads;
  std::atomic<int> cancelled = 0;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string id = "r" + std::to_string((t * 500 + i) % 37);
        auto release = runs.Register(id, "", [&] { ++cancelled; });
        (void)runs.Cancel(id, "");
        release();
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 37; ++i) EXPECT_FALSE(runs.Cancel("r" + std::to_string(i), "")) << i;
  EXPECT_GT(cancelled, 0);
}

TEST(RunGroup, StopCancelsEveryRunAndJoinsItsThread) {
  auto group = std::make_shared<RunGroup>();
  std::atomic<int> ended = 0;
  std::vector<std::function<void()>> cancels;
  for (int i = 0; i < 5; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ASSERT_TRUE(group->Spawn(cancel, [ctx, &ended] {
      ctx.Wait();
      std::this_thread::sleep_for(20ms);  // still busy after the cancel
      ++ended;
    }));
    cancels.push_back(cancel);
  }
  // One run ends on its own before the stop.
  cancels[0]();
  group->Stop();
  EXPECT_EQ(ended, 5);
  bool ran = false;
  EXPECT_FALSE(group->Spawn([] {}, [&] { ran = true; }));
  group->Stop();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace tarvo::agent
