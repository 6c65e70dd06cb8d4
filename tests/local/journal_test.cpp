/*
 * Exercises the run journal that lives in the store's database: Begin opens a run for a request
 * and conversation, Append adds numbered frames, Finish closes the run, Read returns the frames
 * after a given count along with whether the run has ended, and Subscribe wakes listeners. The
 * fixture gives each test a fresh store in a temporary directory and a Journal built on that
 * store's database. Begin must come before Append, and Append stops working once Finish or the
 * store's Clear has run. A reopened database marks runs that were still running as interrupted.
 */
#include "local/journal.h"

#include <gtest/gtest.h>

#include "local/temp_store.h"
#include "testing/result.h"

namespace tarvo::local {
namespace {

using testing::Column;
using testing::OpenStore;
using testing::TempDir;

const Context bg = Context::Background();

// Members are initialised in declaration order, so the directory exists before the store opens its
// file and the store exists before the journal takes its database; reordering them would build on
// an unset member.
class JournalTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<Store> store = OpenStore(dir.file("tarvo.db"));
  Journal journal{store->database()};

  // Reads the frames that follow the first `after` frames and checks the finished flag. A failed
  // read records a test failure and returns an empty list, so the caller's comparison fails too.
  std::vector<std::string> frames(std::string_view id, int64_t after, bool want_finished) {
    auto r = journal.Read(bg, id, "", after);
    EXPECT_OK(r);
    if (!r) return {};
    EXPECT_EQ(r->finished, want_finished);
    return r->frames;
  }
};

TEST_F(JournalTest, BeginStartsOnceAndRefusesAnotherConversation) {
  EXPECT_EQ(journal.Begin(bg, "r1", "c1", "owner-a").value(), true);
  // A repeat Begin for the same request and conversation reports false rather than an error, even
  // with a different owner.
  EXPECT_EQ(journal.Begin(bg, "r1", "c1", "owner-b").value(), false);  // owners are ignored
  // Reusing a request id under another conversation is an error, and the runs table still holds
  // one row, running, with no finish time.
  auto other = journal.Begin(bg, "r1", "c2", "");
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), agent::ErrRequestConflict));
  EXPECT_EQ(other.error().text(), "agent: 请求编号已被其他对话使用");
  EXPECT_EQ(Column(*store, "SELECT conversation_id || ' ' || state || ' ' || (finished_at IS NULL) FROM runs"),
            std::vector<std::string>{"c1 running 1"});
}

TEST_F(JournalTest, FramesComeBackInOrderByteForByte) {
  ASSERT_TRUE(journal.Begin(bg, "r1", "c1", ""));
  // The second frame is built with an explicit length of 14 so its embedded NUL survives;
  // constructing it from a plain C string would cut the frame at that byte.
  const std::vector<std::string> sent = {
      "event: accepted\nid: 1\ndata: {\"seq\":1}\n\n",
      std::string("raw \x00\xff\xfe bytes", 14),
      "event: delta\nid: 3\ndata: {\"text\":\"你好\"}\n\n",
  };
  for (const auto& f : sent) ASSERT_TRUE(journal.Append(bg, "r1", f));
  // Ordinals start at 1 and follow the append order.
  EXPECT_EQ(Column(*store, "SELECT ordinal FROM run_events WHERE request_id='r1' ORDER BY ordinal"),
            (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(frames("r1", 0, false), sent);
  // `after` counts frames already read: with 2 read, only the third comes back, and with all 3
  // read the list is empty.
  EXPECT_EQ(frames("r1", 2, false), std::vector<std::string>{sent[2]});
  EXPECT_TRUE(frames("r1", 3, false).empty());

  // Runs keep their own numbering.
  ASSERT_TRUE(journal.Begin(bg, "r2", "c1", ""));
  ASSERT_TRUE(journal.Append(bg, "r2", "x"));
  EXPECT_EQ(Column(*store, "SELECT ordinal FROM run_events WHERE request_id='r2'"), std::vector<std::string>{"1"});
}

TEST_F(JournalTest, FinishClosesTheRunOnce) {
  ASSERT_TRUE(journal.Begin(bg, "r1", "c1", ""));
  ASSERT_TRUE(journal.Append(bg, "r1", "a"));
  agent::RunMeta meta;
  meta.Provider = "deepseek";
  meta.InputTokens = 10;
  ASSERT_TRUE(journal.Finish(bg, "r1", "completed", meta));
  // Captures state and finish time so the second Finish below can be shown to leave both
  // unchanged.
  const auto first = Column(*store, "SELECT state || ' ' || finished_at FROM runs WHERE request_id='r1'");
  EXPECT_EQ(frames("r1", 0, true), std::vector<std::string>{"a"});

  auto late = journal.Append(bg, "r1", "b");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "运行 r1 已结束或已清除");

  // A second Finish succeeds but does not overwrite the first result: the run stays completed with
  // its original finish time.
  ASSERT_TRUE(journal.Finish(bg, "r1", "failed", {}));
  EXPECT_EQ(Column(*store, "SELECT state || ' ' || finished_at FROM runs WHERE request_id='r1'"), first);
  EXPECT_TRUE(first.at(0).starts_with("completed "));
  // Finishing a run nobody knows is no error either.
  EXPECT_TRUE(journal.Finish(bg, "nobody", "completed", {}));
}

TEST_F(JournalTest, UnknownAndClearedRuns) {
  auto r = journal.Read(bg, "nobody", "", 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), agent::ErrRunNotFound));
  EXPECT_EQ(r.error().text(), "agent: 运行不存在");
  auto a = journal.Append(bg, "nobody", "x");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "运行 nobody 已结束或已清除");

  ASSERT_TRUE(journal.Begin(bg, "r1", "c1", ""));
  ASSERT_TRUE(journal.Append(bg, "r1", "a"));
  // Clear removes runs and their frames, so the run then reads as not found and Append refuses it.
  ASSERT_TRUE(store->Clear(bg));
  EXPECT_TRUE(Is(journal.Read(bg, "r1", "", 0).error(), agent::ErrRunNotFound));
  EXPECT_EQ(journal.Append(bg, "r1", "b").error().text(), "运行 r1 已结束或已清除");
}

// A run still going when its process stopped is interrupted at the next
// start, and everything it recorded stays readable.
TEST(JournalRecovery, RunningRunsAreInterruptedAtTheNextStart) {
  TempDir dir;
  const std::string path = dir.file("tarvo.db");
  {
    auto store = OpenStore(path);
    Journal journal(store->database());
    ASSERT_TRUE(journal.Begin(bg, "left", "c", ""));
    ASSERT_TRUE(journal.Append(bg, "left", "one"));
    ASSERT_TRUE(journal.Append(bg, "left", "two"));
    ASSERT_TRUE(journal.Begin(bg, "done", "c", ""));
    ASSERT_TRUE(journal.Finish(bg, "done", "completed", {}));
    store->Close();
  }
  // Taken before reopening, because the reopen is what stamps the interrupted run's finish time.
  // The check below rounds it down to a whole second (12345 becomes 12000), so a second-resolution
  // stamp stored in milliseconds still passes.
  const int64_t before = NowMillis();
  auto store = OpenStore(path);
  Journal journal(store->database());
  const auto rows = Column(*store, "SELECT request_id || ' ' || state FROM runs ORDER BY request_id");
  // The finished run keeps its state; only the one left running becomes interrupted.
  EXPECT_EQ(rows, (std::vector<std::string>{"done completed", "left interrupted"}));
  const auto finished = Column(*store, "SELECT finished_at FROM runs WHERE request_id='left'");
  ASSERT_EQ(finished.size(), 1u);
  // unixepoch() has whole seconds.
  EXPECT_GE(std::stoll(finished[0]), before / 1000 * 1000);
  auto r = journal.Read(bg, "left", "", 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->finished);
  EXPECT_EQ(r->frames, (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(journal.Append(bg, "left", "three"));
}

// Readers of a run are woken by its frames and its end, and only by those.
TEST_F(JournalTest, SubscribersWakeOnFramesAndTheEnd) {
  ASSERT_TRUE(journal.Begin(bg, "r1", "c1", ""));
  ASSERT_TRUE(journal.Begin(bg, "r2", "c1", ""));
  // Each subscription returns a handle whose try_take reports whether a wake-up is pending, plus a
  // stop function that ends the subscription.
  auto [mine, stop_mine] = journal.Subscribe("r1");
  auto [other, stop_other] = journal.Subscribe("r2");
  EXPECT_FALSE(mine->try_take());

  ASSERT_TRUE(journal.Append(bg, "r1", "id: 1\n\n"));
  EXPECT_TRUE(mine->try_take());
  EXPECT_FALSE(other->try_take());
  ASSERT_TRUE(journal.Finish(bg, "r1", "completed", {}));
  EXPECT_TRUE(mine->try_take());

  // A failed append wakes no one; after unsubscribing nothing arrives.
  EXPECT_FALSE(journal.Append(bg, "r1", "late"));
  EXPECT_FALSE(mine->try_take());
  stop_mine();
  // Calling stop a second time is allowed.
  stop_mine();
  ASSERT_TRUE(journal.Append(bg, "r2", "id: 1\n\n"));
  EXPECT_TRUE(other->try_take());
  stop_other();
}

// Frames skip the disk flush of their own commit, and the store's other
// writes keep theirs.
TEST_F(JournalTest, FramesLeaveTheConnectionFullyDurable) {
  // A synchronous value of 2 is SQLite's FULL mode. Checking again after a failed Append shows the
  // setting is restored on the error path as well as after success.
  EXPECT_EQ(Column(*store, "PRAGMA synchronous"), std::vector<std::string>{"2"});
  ASSERT_TRUE(journal.Begin(bg, "r1", "c1", ""));
  ASSERT_TRUE(journal.Append(bg, "r1", "id: 1\n\n"));
  EXPECT_FALSE(journal.Append(bg, "nope", "id: 1\n\n"));
  EXPECT_EQ(Column(*store, "PRAGMA synchronous"), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace tarvo::local
