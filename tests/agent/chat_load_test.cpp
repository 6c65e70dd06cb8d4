// Fifty clients streaming fifty journalled runs at once from one server,
// each run long enough to need heartbeats.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "agent/chat_harness.h"
#include "agent/memory_journal.h"

namespace tarvo::agent {
namespace {

using namespace std::chrono_literals;
using testing::ChatServer;
using testing::IdleProvider;
using testing::MemoryJournal;
using testing::Script;
using testing::ScriptedTurn;
using testing::StreamClient;

// Threads of this process other than the servers' own ("net-…"), which
// idle a while before they end.
int OwnThreads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("net-")) ++n;
  }
  ::closedir(d);
  return n;
}

#if defined(__SANITIZE_ADDRESS__)  // gcc
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)  // clang
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

long ResidentKiB() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The frames of run i, written out by hand: no two runs share a byte of
// their numbering or their ids.
std::string Expected(std::string_view round, int i, int deltas) {
  const int64_t b = 1000 * i;
  const std::string id = std::string(round) + "-" + std::to_string(i);
  auto seq = [&](int64_t k) { return std::to_string(b + k); };
  std::string out = "id: " + seq(1) + "\nevent: accepted\ndata: {\"request_id\":\"" + id +
                    "\",\"conversation_id\":\"conv-" + std::to_string(i) + "\",\"seq\":" + seq(1) + "}\n\n";
  for (int d = 0; d < deltas; ++d)
    out += "id: " + seq(2) + "\nevent: delta\ndata: {\"seq\":" + seq(2) + ",\"text\":\"第" + std::to_string(d) +
           "段 <&>\",\"attempt\":0}\n\n";
  out += "id: " + seq(3) + "\nevent: status\ndata: {\"seq\":" + seq(3) + ",\"state\":\"completed\"}\n\n";
  return out + "id: " + seq(4) + "\nevent: done\ndata: {\"seq\":" + seq(4) + "}\n\n";
}

constexpr int kRuns = 50;

struct Streamed {
  int status = 0;
  std::string body;
};

// kRuns clients at once, each starting run ROUND-i and reading it to its end.
std::vector<Streamed> Round(const ChatServer& server, std::string_view round) {
  std::vector<Streamed> got(kRuns);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRuns; ++i)
    clients.emplace_back([&, i] {
      const std::string body = "{\"text\":\"第" + std::to_string(i) + "个\",\"request_id\":\"" + std::string(round) +
                               "-" + std::to_string(i) + "\",\"conversation_id\":\"conv-" + std::to_string(i) +
                               "\",\"seq_base\":" + std::to_string(1000 * i) + "}";
      StreamClient c(server.port(), server.post(body));
      c.read_all(30s);
      got[i] = {c.response().status, c.body()};
    });
  for (auto& t : clients) t.join();
  return got;
}

TEST(ChatLoad, FiftyConcurrentStreamsLoseNothingAndLeaveNothingBehind) {
  constexpr int kDeltas = 24;
  auto journal = std::make_shared<MemoryJournal>();
  Chat chat;
  chat.Provider = std::make_shared<IdleProvider>();
  chat.Journal = journal;
  chat.Runs = std::make_shared<RunRegistry>();
  ChatServer server(chat, kRuns + 8);

  // A short round first: what the process keeps once it has run this many
  // threads (the C library's stack cache and arenas) is there before the
  // baseline is taken.
  ScriptedTurn warm(Script{.deltas = kDeltas, .gap = 20ms});
  server.set([&](Chat& c) { c.Turn = warm.fn(); });
  for (const auto& s : Round(server, "warm")) ASSERT_EQ(s.status, 202);
  ASSERT_EQ(warm.calls(), kRuns);
  const int threads_before = OwnThreads();
  const long rss_before = ResidentKiB();

  // 24 deltas 250 ms apart: six seconds, past the first heartbeat.
  ScriptedTurn turn(Script{.deltas = kDeltas, .gap = 250ms});
  server.set([&](Chat& c) { c.Turn = turn.fn(); });
  const auto got = Round(server, "load");
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(got[i].status, 202) << i;
    std::string frames = got[i].body;
    int pings = 0;
    for (size_t at; (at = frames.find(net::kPing)) != std::string::npos; ++pings) frames.erase(at, net::kPing.size());
    EXPECT_GE(pings, 1) << i;
    EXPECT_EQ(frames, Expected("load", i, kDeltas)) << i;
  }
  EXPECT_EQ(turn.calls(), kRuns);

  // Every run's thread ends once its run is journalled as finished.
  EXPECT_TRUE([&] {
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms))
      if (OwnThreads() == threads_before) return true;
    return false;
  }()) << OwnThreads() << " threads, " << threads_before << " before";
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(journal->run("load-" + std::to_string(i))->state, "completed") << i;

  // What stays is the journal's copy of the runs, about 150 KiB. The
  // address sanitizer holds freed memory back on purpose, so only the
  // plain build can tell.
  const long rss_after = ResidentKiB();
  std::printf("resident: %ld KiB before, %ld KiB after\n", rss_before, rss_after);
  if (!kAddressSanitizer) {
    EXPECT_LT(rss_after - rss_before, 1024);
  }
}

}  // namespace
}  // namespace tarvo::agent
