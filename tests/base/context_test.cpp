/*
 * Tests Context trees: cancelling a context ends it and all its descendants, children inherit the
 * parent's deadline and cause, values are found by type from the nearest ancestor, and each live
 * OnDone registration runs once. Several tests cancel from another thread while children are being
 * created or callbacks unregistered, to check the tree stays consistent. A heap-usage probe checks
 * that finished children do not stay linked into a long-lived parent. The last two tests cover
 * Signal, a single-slot wake-up whose wait also ends when a Context ends.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <malloc.h>
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define TARVO_ASAN 1
#endif
#endif

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "base/signal.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// Returns the bytes the heap currently holds. Under AddressSanitizer it reads the sanitizer
// allocator's own counter; otherwise it reads glibc's in-use total from mallinfo2.
size_t allocated_bytes() {
#ifdef TARVO_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// Matches only when an error is present and Error::same accepts it; an empty optional never
// matches.
bool same(const std::optional<Error>& got, const Error& want) { return got && got->same(want); }

TEST(Context, BackgroundIsNeverDone) {
  const Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Cause());
  EXPECT_FALSE(bg.Deadline());
  // Wait with a timeout returns false when the time runs out before the context ends.
  EXPECT_FALSE(bg.Wait(1ms));
}

TEST(Context, CancellationReachesDescendantsOnly) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);

  // Cancelling the middle node ends it and the grandchild below it, but neither the parent above
  // nor the sibling beside it.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(same(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  // Wait(0ms) on a context that is already done returns true without blocking.
  EXPECT_TRUE(sibling.Wait(0ms));
  EXPECT_EQ(ErrCanceled.text(), "context canceled");

  // A child of a context that is already done starts done.
  auto [late, cancel_late] = Context::WithCancel(parent);
  EXPECT_TRUE(same(late.Err(), ErrCanceled));
}

TEST(Context, CauseIsTheFirstOneGivenAndReachesChildren) {
  const Error first("first reason"), second("second reason");
  auto [ctx, cancel] = Context::WithCancelCause(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(ctx);
  EXPECT_FALSE(ctx.Cause());

  cancel(first);
  // Only the first cancel sets the cause; the second call is ignored.
  cancel(second);
  EXPECT_TRUE(same(ctx.Err(), ErrCanceled));
  EXPECT_TRUE(same(ctx.Cause(), first));
  // The child did not get a cause of its own, so it reports the parent's cause along with
  // ErrCanceled.
  EXPECT_TRUE(same(child.Err(), ErrCanceled));
  EXPECT_TRUE(same(child.Cause(), first));

  // Cancelling the child afterwards changes nothing.
  cancel_child();
  EXPECT_TRUE(same(child.Cause(), first));

  // Without a cause of its own, Cause is Err.
  auto [plain, cancel_plain] = Context::WithCancel(Context::Background());
  cancel_plain();
  EXPECT_TRUE(same(plain.Cause(), ErrCanceled));
}

TEST(Context, DeadlineExpires) {
  const auto start = Clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline());
  // The deadline is computed from the clock when the context is made, so it is at least start +
  // 30ms.
  EXPECT_GE(*ctx.Deadline(), start + 30ms);
  EXPECT_FALSE(ctx.Done());
  // The 10s bound only guards against a hang; Wait returns true as soon as the deadline fires.
  ASSERT_TRUE(ctx.Wait(10s));
  EXPECT_GE(Clock::now(), *ctx.Deadline());
  EXPECT_TRUE(same(ctx.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(same(ctx.Cause(), ErrDeadlineExceeded));
  EXPECT_EQ(ErrDeadlineExceeded.text(), "context deadline exceeded");

  cancel();  // too late to change anything
  EXPECT_TRUE(same(ctx.Err(), ErrDeadlineExceeded));
}

TEST(Context, DeadlinesNest) {
  auto [outer, cancel_outer] = Context::WithTimeout(Context::Background(), 1h);
  // A later deadline than the parent's is the parent's.
  auto [later, cancel_later] = Context::WithTimeout(outer, 2h);
  EXPECT_EQ(later.Deadline(), outer.Deadline());
  // An earlier one fires on its own and leaves the parent running.
  auto [inner, cancel_inner] = Context::WithTimeout(outer, 10ms);
  EXPECT_LT(*inner.Deadline(), *outer.Deadline());
  ASSERT_TRUE(inner.Wait(10s));
  EXPECT_TRUE(same(inner.Err(), ErrDeadlineExceeded));
  EXPECT_FALSE(outer.Done());
  // A deadline already past is done at once.
  auto [past, cancel_past] = Context::WithDeadline(outer, Clock::now() - 1s);
  EXPECT_TRUE(same(past.Err(), ErrDeadlineExceeded));
  // Cancelling before the deadline reports cancellation.
  cancel_outer();
  EXPECT_TRUE(same(later.Err(), ErrCanceled));
}

TEST(Context, ManyDeadlinesFireEachAtItsTime) {
  struct Item {
    Context ctx;
    std::function<void()> cancel;
    std::atomic<int64_t> fired_at{0};
    // reg is declared last, so it is destroyed first and unregisters the callback before fired_at
    // goes away.
    Context::Registration reg;
  };
  // Each Item lives on the heap so the raw pointer p captured by its callback stays valid while
  // the vector grows.
  std::vector<std::unique_ptr<Item>> items;
  // 37 and 60 share no factor, so i = 0..59 gives each offset 0..59 once. For example, i = 1 gives
  // 38ms and i = 2 gives 15ms, and the pattern repeats across the 200 items.
  for (int i = 0; i < 200; ++i) {
    auto item = std::make_unique<Item>();
    // Deadlines in a shuffled order, from 1 to 60 ms.
    std::tie(item->ctx, item->cancel) = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(1 + (i * 37) % 60));
    item->reg = item->ctx.OnDone([p = item.get()] { p->fired_at = Clock::now().time_since_epoch().count(); });
    items.push_back(std::move(item));
  }
  for (auto& item : items) {
    ASSERT_TRUE(item->ctx.Wait(10s));
    EXPECT_TRUE(same(item->ctx.Err(), ErrDeadlineExceeded));
    // Callbacks run just after the context is marked done.
    for (int spin = 0; spin < 10000 && item->fired_at == 0; ++spin) std::this_thread::sleep_for(1ms);
    // fired_at holds clock ticks since the epoch, with 0 meaning the callback has not run yet. The
    // callback must not run before the deadline it fired for.
    EXPECT_GE(item->fired_at.load(), item->ctx.Deadline()->time_since_epoch().count());
  }
}

TEST(Context, WithoutCancelKeepsValuesButNeverEnds) {
  // The parent carries a value and a 1h deadline. The detached copy keeps the value but neither
  // the deadline nor the parent's cancellation.
  auto [parent, cancel] = Context::WithTimeout(Context::WithValue(Context::Background(), std::string("v")), 1h);
  const Context detached = Context::WithoutCancel(parent);
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
  ASSERT_NE(detached.Value<std::string>(), nullptr);
  EXPECT_EQ(*detached.Value<std::string>(), "v");
  // Its own children can still be cancelled.
  auto [child, cancel_child] = Context::WithCancel(detached);
  cancel_child();
  EXPECT_TRUE(child.Done());
}

TEST(Context, ValuesAreKeyedByTypeNearestWins) {
  struct Owner {
    std::string name;
  };
  const Context a = Context::WithValue(Context::Background(), Owner{"outer"});
  // The int sits between two Owner values. Lookup walks outward from the context asked, so c finds
  // the inner Owner first, while b, which is above it, sees only the outer one.
  const Context b = Context::WithValue(a, 42);
  auto [c, cancel] = Context::WithCancel(Context::WithValue(b, Owner{"inner"}));
  ASSERT_NE(c.Value<Owner>(), nullptr);
  EXPECT_EQ(c.Value<Owner>()->name, "inner");
  EXPECT_EQ(b.Value<Owner>()->name, "outer");
  ASSERT_NE(c.Value<int>(), nullptr);
  EXPECT_EQ(*c.Value<int>(), 42);
  // No double is stored anywhere in the chain, so the lookup reaches Background and yields
  // nullptr.
  EXPECT_EQ(c.Value<double>(), nullptr);
  EXPECT_EQ(Context::Background().Value<int>(), nullptr);
}

TEST(Context, WaitReturnsWhenCancelledFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx.Wait(5ms));
  // The init-capture copies the cancel function into the thread.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // Wait with no timeout blocks until the other thread cancels, about 20ms later.
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

TEST(Context, OnDoneRunsOnceForEveryLiveRegistrationFromManyThreads) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  constexpr int kThreads = 8, kPerThread = 500;
  std::atomic<int> ran{0}, ran_dropped{0};
  // Each thread pushes only to its own vector, so kept needs no lock.
  std::vector<std::vector<Context::Registration>> kept(kThreads);
  std::vector<std::thread> threads;
  std::latch registered(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        kept[t].push_back(ctx.OnDone([&] { ++ran; }));
        auto dropped = ctx.OnDone([&] { ++ran_dropped; });
        // A registration reset before cancel must never run, so ran_dropped has to stay 0.
        dropped.reset();
      }
      registered.count_down();
    });
  }
  // The latch makes all 8 × 500 = 4000 kept registrations exist before cancel runs.
  registered.wait();
  // Cancel while the threads may still be tearing down; twice to check "once".
  cancel();
  cancel();
  for (auto& th : threads) th.join();
  EXPECT_EQ(ran.load(), kThreads * kPerThread);
  EXPECT_EQ(ran_dropped.load(), 0);

  // On a context that is already done, the callback runs at once.
  bool at_once = false;
  auto reg = ctx.OnDone([&] { at_once = true; });
  EXPECT_TRUE(at_once);
  // A context that can never end never runs it.
  bool never = false;
  auto reg2 = Context::Background().OnDone([&] { never = true; });
  EXPECT_FALSE(never);
}

TEST(Context, ResetWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false}, finished{false};
  // The callback sleeps for 100ms so that reset is sure to overlap a callback that is still
  // running.
  auto reg = ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread t([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  // reset blocks until the running callback returns, so finished is already true afterwards.
  reg.reset();
  EXPECT_TRUE(finished);
  t.join();

  // Resetting from inside the callback itself does not deadlock.
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  Context::Registration self;
  bool ran = false;
  self = ctx2.OnDone([&] {
    self.reset();
    ran = true;
  });
  // ran is checked with no wait, so the callback has finished by the time cancel2 returns,
  // including the reset it makes on its own registration.
  cancel2();
  EXPECT_TRUE(ran);
}

TEST(Context, ConcurrentCancelAndChildCreation) {
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel] = Context::WithCancel(Context::Background());
    std::vector<std::thread> threads;
    std::vector<Context> children(4 * 100);
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        // Each thread writes only its own 100-slot range. A child may be created before or after
        // the parent is cancelled.
        for (int i = 0; i < 100; ++i) children[t * 100 + i] = Context::WithCancel(parent).first;
      });
    std::thread canceller([cancel = cancel] { cancel(); });
    for (auto& th : threads) th.join();
    canceller.join();
    // A child created after the cancel starts done, and one created before it is reached by the
    // cancel, so every child must be done.
    for (const auto& c : children) EXPECT_TRUE(c.Done());
  }
}

// Short-lived children of a long-lived parent must not pile up in it, whether
// they are cancelled or simply dropped.
TEST(Context, ChildrenAreUnlinkedFromALongLivedParent) {
  // The 1h deadline keeps the parent alive through every round of churn.
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 1h);
  // Each round builds a child and a timed grandchild with its own timer, plus a callback holding a
  // copy of the grandchild. Odd rounds cancel the child explicitly; even rounds just let
  // everything go out of scope.
  auto churn = [&parent = parent](int n) {
    for (int i = 0; i < n; ++i) {
      auto [child, cancel_child] = Context::WithCancel(parent);
      auto [timed, cancel_timed] = Context::WithTimeout(child, 1h);
      auto reg = timed.OnDone([timed = timed] { (void)timed.Done(); });
      if (i % 2) cancel_child();
    }
  };
  churn(1000);  // warm up allocator caches
  const size_t before = allocated_bytes();
  ASSERT_GT(before, 0u);
  churn(100000);
  const size_t after = allocated_bytes();
  // The limit allows 1 MiB over 100000 rounds, about 10 bytes per round, which is far less than
  // one leftover child would take.
  EXPECT_LT(after, before + 1024 * 1024) << "memory grew by " << (after - before) << " bytes";
  cancel();
}

TEST(Signal, HoldsOneWakeUp) {
  Signal s;
  EXPECT_FALSE(s.try_take());
  s.notify();
  s.notify();  // dropped: one is pending already
  EXPECT_TRUE(s.try_take());
  EXPECT_FALSE(s.try_take());
  s.notify();
  // wait takes the pending wake-up and returns true at once.
  EXPECT_TRUE(s.wait(Context::Background()));
  EXPECT_FALSE(s.try_take());
}

TEST(Signal, WaitEndsWithNotifyOrContext) {
  Signal s;
  std::thread notifier([&] {
    std::this_thread::sleep_for(20ms);
    s.notify();
  });
  // Background never ends, so only the notify can end this wait.
  EXPECT_TRUE(s.wait(Context::Background()));
  notifier.join();

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  // No wake-up is pending, so the wait ends when the 20ms deadline passes and returns false.
  EXPECT_FALSE(s.wait(ctx));
  // A context that is already over wins over a pending signal, which stays.
  s.notify();
  EXPECT_FALSE(s.wait(ctx));
  EXPECT_TRUE(s.try_take());
}

}  // namespace
}  // namespace tarvo
