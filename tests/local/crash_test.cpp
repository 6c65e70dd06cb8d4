// A process killed in the middle of writing leaves a sound database holding
// every write it acknowledged, each one whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "local/temp_store.h"

namespace tarvo::local {
namespace {

using testing::Column;
using testing::OpenStore;
using testing::Put;
using testing::TempDir;

const Context bg = Context::Background();

std::string frame(int64_t i) { return "id: " + std::to_string(i) + "\ndata: {}\n\n"; }
std::string big(int64_t i) { return "\"" + std::string(200 * 1024, static_cast<char>('a' + i % 26)) + std::to_string(i) + "\""; }

// Writes in a loop and reports each finished write on the pipe; never returns.
[[noreturn]] void write_forever(const std::string& path, int ack_fd) {
  auto db = Database::Open(path);
  if (!db) _exit(2);
  auto store = Store::New(*db);
  if (!store) _exit(3);
  Journal journal(*db);
  if (!journal.Begin(bg, "run", "conv", "")) _exit(4);
  for (int64_t i = 0;; ++i) {
    const std::string v = std::to_string(i);
    // Two records per write, the second one spanning many pages so that a
    // kill often lands in the middle of a commit.
    auto w = (*store)->Write(bg, {Put("kv", "w" + v, v), Put("plans", "w" + v, big(i))}, i);
    if (!w || !*w) _exit(5);
    if (!journal.Append(bg, "run", frame(i + 1))) _exit(6);
    if (::write(ack_fd, &i, sizeof i) != sizeof i) _exit(7);
  }
}

TEST(Crash, KilledWriterLosesNothingAcknowledged) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    TempDir dir;
    const std::string path = dir.file("tarvo.db");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      write_forever(path, fds[1]);
    }
    ::close(fds[1]);

    // Let it get going, then kill it at a moment that varies per attempt.
    int64_t acked = -1, i = 0;
    const int64_t wait_for = 10 + attempt * 7;
    while (acked < wait_for && ::read(fds[0], &i, sizeof i) == sizeof i) acked = i;
    ASSERT_EQ(acked, wait_for) << "the writer stopped early";
    std::this_thread::sleep_for(std::chrono::microseconds(200 * attempt));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child exit status " << status;
    // Acknowledgements still in the pipe count too.
    while (::read(fds[0], &i, sizeof i) == sizeof i) acked = i;
    ::close(fds[0]);

    auto store = OpenStore(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(Column(*store, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const int64_t revision = store->Snapshot(bg).value().revision;
    // The writes form a prefix that holds every acknowledged one.
    EXPECT_GT(revision, acked) << "attempt " << attempt;
    const auto kv = store->List(bg, "kv").value();
    const auto plans = store->List(bg, "plans").value();
    ASSERT_EQ(kv.size(), static_cast<size_t>(revision));
    ASSERT_EQ(plans.size(), static_cast<size_t>(revision));
    for (int64_t w = 0; w < revision; ++w) {
      const std::string v = std::to_string(w);
      EXPECT_EQ(store->Get(bg, "kv", "w" + v).value(), v);
      EXPECT_EQ(store->Get(bg, "plans", "w" + v).value(), big(w));
    }
    // The journal holds a gapless prefix of the frames; the run was
    // interrupted by the reopening.
    Journal journal(store->database());
    auto read = journal.Read(bg, "run", "", 0);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->finished);
    ASSERT_GT(static_cast<int64_t>(read->frames.size()), acked);
    for (size_t f = 0; f < read->frames.size(); ++f) ASSERT_EQ(read->frames[f], frame(static_cast<int64_t>(f) + 1));
  }
}

}  // namespace
}  // namespace tarvo::local
