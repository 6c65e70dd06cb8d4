// The chat endpoint on the real run journal in the local database: clients
// that leave and come back, and a run whose process was killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/chat.h"
#include "agent/chat_harness.h"
#include "testing/result.h"
#include "testing/temp_dir.h"
#include "local/journal.h"
#include "local/store.h"

namespace tarvo::desktop {
namespace {

using namespace std::chrono_literals;
using agent::testing::ChatServer;
using agent::testing::IdleProvider;
using agent::testing::Script;
using agent::testing::ScriptedTurn;
using agent::testing::StreamClient;
using tarvo::testing::RawRequest;

// Every client posts this same body, so all of them name run-1; seq_base 6 makes the first frame's
// id 7.
const std::string kBody = "{\"text\":\"安排下周\",\"request_id\":\"run-1\",\"conversation_id\":\"c1\",\"seq_base\":6}";
// What a client holds while the scripted turn waits after its first delta: accepted and one delta.
const std::string kHeld = "id: 7\nevent: accepted\ndata: {\"request_id\":\"run-1\",\"conversation_id\":\"c1\",\"seq\":7}\n\n"
                          "id: 8\nevent: delta\ndata: {\"seq\":8,\"text\":\"第0段 <&>\",\"attempt\":0}\n\n";

struct OpenedStore {
  std::shared_ptr<local::Database> db;
  std::unique_ptr<local::Store> store;
};

// The caller must close the store before the temporary directory goes away.
OpenedStore Open(const std::string& path) {
  auto db = local::Database::Open(path);
  EXPECT_OK(db);
  auto store = local::Store::New(*db);
  EXPECT_OK(store);
  return {*db, std::move(*store)};
}

// Each chat gets a fresh Journal and run registry, so after a restart the run is known only
// through the database.
agent::Chat ChatOn(const std::shared_ptr<local::Database>& db, const ScriptedTurn& turn) {
  agent::Chat chat;
  chat.Provider = std::make_shared<IdleProvider>();
  chat.Turn = turn.fn();
  chat.Journal = std::make_shared<local::Journal>(db);
  chat.Runs = std::make_shared<agent::RunRegistry>();
  return chat;
}

TEST(ChatJournal, AClientThatComesBackGetsTheWholeRunFromTheDatabase) {
  tarvo::testing::TempDir dir;
  auto opened = Open(dir.str() + "/tarvo.db");
  // Three deltas, held after the first until open() is called.
  ScriptedTurn turn(Script{.deltas = 3, .hold_after = 1});
  ChatServer server(ChatOn(opened.db, turn));

  StreamClient stayer(server.port(), server.post(kBody));
  stayer.read("\"text\":\"第0段");
  {
    // Leaves while the run is held: its connection closes at the end of the block while the run
    // goes on.
    StreamClient leaver(server.port(), server.post(kBody));
    leaver.read("\"text\":\"第0段");
    EXPECT_EQ(leaver.frames(), kHeld);
  }
  // Posting the same request id joins the running run instead of starting a new turn, so calls()
  // stays 1.
  StreamClient returner(server.port(), server.post(kBody));
  returner.read("\"text\":\"第0段");
  EXPECT_EQ(returner.frames(), kHeld);
  turn.open();
  stayer.read_all();
  returner.read_all();
  EXPECT_TRUE(returner.closed_by_peer());
  EXPECT_EQ(returner.frames(), stayer.frames());
  EXPECT_TRUE(stayer.frames().ends_with("id: 9\nevent: status\ndata: {\"seq\":9,\"state\":\"completed\"}\n\n"
                                        "id: 10\nevent: done\ndata: {\"seq\":10}\n\n"))
      << stayer.frames();
  EXPECT_EQ(turn.calls(), 1);

  // The journal marks the run finished, and its frames joined equal, byte for byte, what the
  // staying client read.
  ASSERT_OK_AND_ASSIGN(auto read, local::Journal(opened.db).Read(Context::Background(), "run-1", "", 0));
  EXPECT_TRUE(read.finished);
  std::string journalled;
  for (const auto& f : read.frames) journalled += f;
  EXPECT_EQ(journalled, stayer.frames());
  server.stop();
  opened.store->Close();
}

// The child serves the run until it is killed; it never returns.
[[noreturn]] void ServeUntilKilled(const std::string& path, int port_fd) {
  auto opened = Open(path);
  ScriptedTurn turn(Script{.deltas = 3, .hold_after = 1});
  ChatServer server(ChatOn(opened.db, turn));
  const int port = server.port();
  // Hands the bound port to the parent through the pipe; a short write exits the child at once
  // with status 2.
  if (::write(port_fd, &port, sizeof port) != sizeof port) _exit(2);
  // Waits in pause so the run stays held until the parent kills the process.
  for (;;) ::pause();
}

TEST(ChatJournal, ARunLeftRunningByAKilledProcessReadsAsFinishedAfterTheNextStart) {
  tarvo::testing::TempDir dir;
  const std::string path = dir.str() + "/tarvo.db";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The run lives in a child process, so SIGKILL leaves it open in the database with no chance to
  // close it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    ServeUntilKilled(path, fds[1]);
  }
  ::close(fds[1]);
  int port = 0;
  ASSERT_EQ(::read(fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(fds[0]);

  std::string before_kill;
  {
    StreamClient client(port, "POST /chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody);
    client.read("\"text\":\"第0段");
    before_kill = client.frames();
  }
  EXPECT_EQ(before_kill, kHeld);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  // The next start closes the run; its frames stay readable.
  auto opened = Open(path);
  // A default script, never called, because run-1 already exists in the journal.
  ScriptedTurn turn;
  ChatServer server(ChatOn(opened.db, turn));
  // Same request id as the killed run: the answer replays the journalled frames and closes, with
  // status 202.
  StreamClient again(server.port(), server.post(kBody));
  again.read_all();
  EXPECT_TRUE(again.closed_by_peer());
  EXPECT_EQ(again.response().status, 202);
  EXPECT_EQ(again.frames(), kHeld);
  EXPECT_EQ(turn.calls(), 0);

  // Cancelling the closed run reports already_finished rather than stopping anything.
  const auto cancel = RawRequest(server.port(), server.request("POST", "/cancel/run-1", ""));
  EXPECT_EQ(cancel.body, "{\"ok\":true,\"status\":\"already_finished\"}\n");
  // Reusing run-1 for another conversation is refused with 409.
  const auto other = RawRequest(
      server.port(), server.post("{\"text\":\"hi\",\"request_id\":\"run-1\",\"conversation_id\":\"c2\"}"));
  EXPECT_EQ(other.status, 409);
  server.stop();
  opened.store->Close();
}

}  // namespace
}  // namespace tarvo::desktop
