/*
 * Tests the local Store: Write applies Put and Delete mutations together, optionally only when a
 * base revision matches, while Snapshot, List and Get read the results back. The tests also cover
 * record validation, sync bookkeeping kept while a sync origin is set, Clear, context
 * cancellation, transact rollback, file permissions, open errors, schema migration and statement
 * logging. Most tests share a fixture that opens a fresh database in a temporary directory. Others
 * build their own files so they can close, damage or pre-populate them before opening.
 */
#include "local/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "base/signal.h"
#include "local/temp_store.h"
#include "testing/result.h"

namespace tarvo::local {
namespace {

using namespace std::chrono_literals;
using testing::Column;
using testing::Delete;
using testing::Exec;
using testing::OpenStore;
using testing::Put;
using testing::TempDir;

const Context bg = Context::Background();

// Each test gets its own directory and store; the helpers read tables directly with SQL so they
// can check rows the Store API does not expose.
class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::unique_ptr<Store> store = OpenStore(dir.file("tarvo.db"));

  // Returns -1 when the snapshot fails, so any comparison with a real revision (0 or more) fails
  // as well.
  int64_t revision() {
    auto snap = store->Snapshot(bg);
    EXPECT_OK(snap);
    return snap ? snap->revision : -1;
  }
  // Every record of every store, as "store/key=value" lines.
  std::vector<std::string> all_records() { return Column(*store, "SELECT store || '/' || key || '=' || value FROM records ORDER BY store, key"); }
  // Writes an origin and a token straight into the single sync_state row; the tests below treat
  // that as a connected store, under which Write keeps sync_meta rows.
  void connect() { ASSERT_TRUE(Exec(*store, "UPDATE sync_state SET origin='https://sync.example', token='tok'")); }
  // Formats each bookkeeping row as "store/key vVERSION eEDIT", ordered so comparisons are stable.
  std::vector<std::string> sync_meta() {
    return Column(*store, "SELECT store || '/' || key || ' v' || version || ' e' || edit FROM sync_meta ORDER BY store, key");
  }
};

TEST_F(StoreTest, FreshDatabaseHasAnEmptySnapshot) {
  auto snap = store->Snapshot(bg);
  ASSERT_TRUE(snap);
  // A fresh store is at revision 0, and the snapshot holds only the plans and kv stores.
  EXPECT_EQ(jsjson::Marshal(*snap).value(), R"({"revision":0,"plans":[],"kv":[]})");
  auto conn = store->connection(bg);
  ASSERT_TRUE(conn);
  EXPECT_FALSE(conn->connected());
  // The connection row exists from the start with id 1, even though nothing is connected.
  EXPECT_EQ(conn->id, 1);
}

TEST_F(StoreTest, ConditionalWrites) {
  // Base 0 matches the fresh revision, so the write applies and the revision moves to 1.
  auto applied = store->Write(bg, {Put("plans", "p1", R"({"id":"p1"})")}, 0);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(*applied);
  EXPECT_EQ(revision(), 1);

  // The same base again is stale: refused without error, nothing changes.
  applied = store->Write(bg, {Put("plans", "p1", R"({"id":"changed"})")}, 0);
  ASSERT_TRUE(applied);
  EXPECT_FALSE(*applied);
  EXPECT_EQ(revision(), 1);
  EXPECT_EQ(store->Get(bg, "plans", "p1").value(), R"({"id":"p1"})");

  // Without a base a write always applies.
  EXPECT_TRUE(store->Write(bg, {Put("kv", "theme", R"("dark")")}, std::nullopt).value());
  EXPECT_EQ(revision(), 2);

  // An empty list applies with a matching base but leaves the revision.
  EXPECT_TRUE(store->Write(bg, {}, 2).value());
  // With the revision at 2, base 1 is stale, so even an empty list is refused.
  EXPECT_FALSE(store->Write(bg, {}, 1).value());
  EXPECT_EQ(revision(), 2);

  auto snap = store->Snapshot(bg);
  ASSERT_TRUE(snap);
  // Snapshot values are embedded as JSON, not as quoted strings.
  EXPECT_EQ(jsjson::Marshal(*snap).value(),
            R"({"revision":2,"plans":[{"key":"p1","value":{"id":"p1"}}],"kv":[{"key":"theme","value":"dark"}]})");
}

TEST_F(StoreTest, BadMutationsWriteNothing) {
  ASSERT_TRUE(store->Write(bg, {Put("kv", "keep", "1")}, std::nullopt).value());
  const auto before = all_records();
  // Each mutation is invalid: an unknown store, an empty store name, a wrongly cased store name,
  // an empty key (on a Put or a Delete), a Delete on an unknown store, or a value that is not
  // exactly one JSON value (empty, cut off, trailing comma, single quotes, a leading zero, NaN, or
  // extra text after the value).
  const Mutation bad[] = {
      Put("todo", "k", "1"),
      Put("", "k", "1"),
      Put("PLANS", "k", "1"),
      Put("plans", "", "{}"),
      Delete("plans", ""),
      Delete("todo", "k"),
      Put("plans", "k", ""),
      Put("plans", "k", "{"),
      Put("plans", "k", "[1,]"),
      Put("plans", "k", "nul"),
      Put("plans", "k", "{'a':1}"),
      Put("plans", "k", "1 2"),
      Put("plans", "k", "\"open"),
      Put("plans", "k", "{\"a\":1}}"),
      Put("plans", "k", "01"),
      Put("plans", "k", "NaN"),
  };
  for (const Mutation& m : bad) {
    // The bad one comes last, after two good ones that must not stay either.
    auto r = store->Write(bg, {Put("plans", "a", "{}"), Put("messages", R"(["c",1])", "{}"), m}, 1);
    ASSERT_FALSE(r) << m.store << "/" << m.key << "=" << m.value.text;
    EXPECT_TRUE(Is(r.error(), ErrInvalidRecord));
    EXPECT_EQ(r.error().text(), "无效的本地记录");
  }
  // Neither the two good mutations nor a revision bump remain, so a write either applies whole or
  // not at all.
  EXPECT_EQ(all_records(), before);
  EXPECT_EQ(revision(), 1);
}

TEST_F(StoreTest, UnknownStoreNamesAreRefused) {
  // "records" is the name of the underlying table, not a store, and store names are matched
  // case-sensitively.
  for (std::string_view name : {"todo", "", "Plans", "records"}) {
    auto list = store->List(bg, name);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text(), "未知本地存储");
    auto get = store->Get(bg, name, "k");
    ASSERT_FALSE(get);
    EXPECT_TRUE(Is(get.error(), ErrUnknownStore));
  }
  // These five names are the stores that List accepts.
  for (std::string_view name : {"plans", "kv", "conversations", "messages", "shared"}) EXPECT_TRUE(store->List(bg, name));
}

TEST_F(StoreTest, ValuesAreKeptByteForByte) {
  // Spacing, the trailing zero in 2.50 and the escape sequence must come back exactly as written,
  // so values are stored as text and not re-encoded.
  const std::string spaced = "{ \"a\" : [1, 2.50, \"\\u00e9\"],\n \"b\": null }";
  ASSERT_TRUE(store->Write(bg, {Put("plans", "p", spaced), Put("kv", "n", "null")}, std::nullopt).value());
  EXPECT_EQ(store->Get(bg, "plans", "p").value(), spaced);
  EXPECT_EQ(store->Get(bg, "kv", "n").value(), "null");
  // A missing key reads as an empty optional, not as an error.
  EXPECT_EQ(store->Get(bg, "kv", "missing").value(), std::nullopt);

  // A deletion ignores its value, and deleting nothing is no error.
  Mutation del = Delete("plans", "p");
  del.value.text = "not json at all";
  // Both deletions go through one write, so the revision rises once, from 1 to 2.
  ASSERT_TRUE(store->Write(bg, {del, Delete("plans", "never-was")}, std::nullopt).value());
  EXPECT_EQ(store->Get(bg, "plans", "p").value(), std::nullopt);
  EXPECT_EQ(revision(), 2);
}

TEST_F(StoreTest, ListIsInByteOrderOfKeys) {
  std::vector<Mutation> ms;
  // Keys are compared byte by byte: "B" (0x42) sorts before "a" (0x61), "a b" comes before "aa"
  // because a space is 0x20, and the two-byte é (0xC3 0xA9) sorts after every ASCII key.
  for (const char* k : {"b", "\xc3\xa9", "B", "aa", "a", "a b"}) ms.push_back(Put("shared", k, "1"));
  ASSERT_TRUE(store->Write(bg, ms, std::nullopt).value());
  auto list = store->List(bg, "shared");
  ASSERT_TRUE(list);
  std::vector<std::string> keys;
  for (const auto& e : *list) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "a b", "aa", "b", "\xc3\xa9"}));
  // The stored text 1 marshals as the number 1.
  EXPECT_EQ(jsjson::Marshal((*list)[0]).value(), R"({"key":"B","value":1})");
}

TEST_F(StoreTest, SyncBookkeepingOnlyWhileConnected) {
  ASSERT_TRUE(store->Write(bg, {Put("plans", "p", "{}")}, std::nullopt).value());
  // While no origin is set, writes leave no bookkeeping.
  EXPECT_TRUE(sync_meta().empty());

  connect();
  const int64_t before = NowMillis();
  ASSERT_TRUE(store->Write(bg,
                           {Put("plans", "p", "{\"v\":2}"), Put("kv", "theme", "1"), Put("kv", "profile", "{}"),
                            Put("messages", R"(["conv",3])", "{}"), Put("messages", "plain", "{}")},
                           1)
                  .value());
  const int64_t after = NowMillis();
  // Only three of the five written records get rows, and kv/theme and messages/plain get none.
  // Each row has version 0, and its edit equals the revision this write produced: the base was 1,
  // so the edit is 2.
  EXPECT_EQ(sync_meta(), (std::vector<std::string>{"kv/profile v0 e2", "messages/[\"conv\",3] v0 e2", "plans/p v0 e2"}));
  // modified_at is in milliseconds and falls between the two readings taken around the write.
  const auto at = Column(*store, "SELECT modified_at FROM sync_meta WHERE store='plans'");
  ASSERT_EQ(at.size(), 1u);
  EXPECT_GE(std::stoll(at[0]), before);
  EXPECT_LE(std::stoll(at[0]), after);

  // A later change keeps the known version and moves edit; a deletion counts.
  ASSERT_TRUE(Exec(*store, "UPDATE sync_meta SET version=7 WHERE store='plans'"));
  // The version set by hand survives, the edit moves to the new revision 3, and the deleted
  // kv/profile keeps a row marked with that edit.
  ASSERT_TRUE(store->Write(bg, {Put("plans", "p", "{\"v\":3}"), Delete("kv", "profile")}, 2).value());
  EXPECT_EQ(sync_meta(), (std::vector<std::string>{"kv/profile v0 e3", "messages/[\"conv\",3] v0 e2", "plans/p v7 e3"}));
  // A refused write records nothing.
  ASSERT_FALSE(store->Write(bg, {Put("shared", "s", "1")}, 2).value());
  // The stale write adds no bookkeeping row for shared/s.
  EXPECT_EQ(sync_meta().size(), 3u);
}

TEST_F(StoreTest, ClearWipesEverythingButTheRevisionGrows) {
  connect();
  ASSERT_TRUE(store->Write(bg,
                           {Put("plans", "p", "{}"), Put("kv", "k", "1"), Put("conversations", "c", "{}"),
                            Put("messages", R"(["c",1])", "{}"), Put("shared", "s", "{}")},
                           std::nullopt)
                  .value());
  // Plants data outside the Store API (an extra table, a run with one event, and a filled
  // sync_state) to show that Clear removes it too.
  ASSERT_TRUE(Exec(*store,
                   "CREATE TABLE offline_archive (batch TEXT, store TEXT, key TEXT, value TEXT);"
                   "INSERT INTO runs VALUES('r','c','running',1,NULL);"
                   "INSERT INTO run_events VALUES('r',1,x'00');"
                   "UPDATE sync_state SET device_id='d', cursor=5, last_sync=9, issue='x', account='a@b.c';"));
  ASSERT_TRUE(store->Clear(bg));
  EXPECT_TRUE(all_records().empty());
  EXPECT_TRUE(sync_meta().empty());
  EXPECT_TRUE(Column(*store, "SELECT request_id FROM runs").empty());
  EXPECT_TRUE(Column(*store, "SELECT request_id FROM run_events").empty());
  EXPECT_TRUE(Column(*store, "SELECT name FROM sqlite_master WHERE name='offline_archive'").empty());
  // After Clear the row reads as id 1, four empty strings, cursor 0, last_sync 0 and two more
  // empty strings, which concatenate to "100".
  EXPECT_EQ(Column(*store, "SELECT id||origin||token||device_id||cursor||last_sync||issue||account FROM sync_state"),
            std::vector<std::string>{"100"});
  // The write made the revision 1 and Clear raised it to 2, so the revision never goes back to 0.
  EXPECT_EQ(revision(), 2);
  EXPECT_FALSE(store->connection(bg)->connected());
}

TEST_F(StoreTest, CancelledContextChangesNothing) {
  auto [ctx, cancel] = Context::WithCancel(bg);
  // The context is cancelled before Write is called, so the write fails with ErrCanceled and
  // leaves no record and no revision bump.
  cancel();
  auto r = store->Write(ctx, {Put("plans", "p", "{}")}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_TRUE(all_records().empty());
  EXPECT_EQ(revision(), 0);
}

// A caller stuck behind a long transaction gives up when its context ends.
TEST_F(StoreTest, WaitingForTheConnectionHonoursTheContext) {
  Signal inside, leave;
  std::thread holder([&] {
    // The holder keeps the store's transaction open until `leave` is signalled; waiting on
    // `inside` first makes sure the List below really has to queue behind it.
    ASSERT_TRUE(store->transact(bg, [&](Conn&) -> Status {
      inside.notify();
      leave.wait(bg);
      return {};
    }));
  });
  ASSERT_TRUE(inside.wait(bg));
  auto [ctx, cancel] = Context::WithTimeout(bg, 50ms);
  // Gives up after the 50 ms timeout with ErrDeadlineExceeded instead of waiting for the holder.
  auto r = store->List(ctx, "plans");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  leave.notify();
  holder.join();
  EXPECT_TRUE(store->List(bg, "plans"));
}

TEST_F(StoreTest, TransactRollsBackOnError) {
  // A record write and a revision bump both happen inside the transaction before the failure, and
  // the checks show both are rolled back.
  const Status st = store->transact(bg, [](Conn& conn) -> Status {
    if (Status s = Store::apply(conn, "plans", "p", "{}", false); !s) return s;
    if (Status s = Store::bump(conn); !s) return s;
    return Fail("later step failed");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "later step failed");
  EXPECT_TRUE(all_records().empty());
  EXPECT_EQ(revision(), 0);
}

TEST_F(StoreTest, ClosedStoreFails) {
  store->Close();
  auto r = store->List(bg, "plans");
  ASSERT_FALSE(r);
  // After Close, operations fail with the database's closed error rather than reopening.
  EXPECT_EQ(r.error().text(), "sql: database is closed");
}

TEST(StoreFiles, DatabaseFilesArePrivate) {
  TempDir dir;
  const std::string path = dir.file("tarvo.db");
  auto store = OpenStore(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Write(bg, {Put("plans", "p", "{}")}, std::nullopt).value());
  // The write-ahead log and shared-memory files exist once a write has happened, and all three
  // files must be readable and writable by the owner only.
  for (const std::string& f : {path, path + "-wal", path + "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

TEST(StoreFiles, OpenFailureIsWrapped) {
  auto db = Database::Open("/nonexistent-dir/tarvo.db");
  ASSERT_FALSE(db);
  // The open error is prefixed with the store's own context text.
  EXPECT_TRUE(db.error().text().starts_with("打开本机数据库: ")) << db.error().text();
}

TEST(StoreFiles, ADamagedDatabaseIsRefusedNamingTheFileAndLeftAsItWas) {
  TempDir dir;
  const std::string path = dir.file("tarvo.db");
  {
    auto store = OpenStore(path);
    ASSERT_TRUE(store);
    std::vector<Mutation> puts;
    // 200 values of about 500 bytes make the file larger than 20 pages of 4096 bytes, so page 10
    // lies inside the record data.
    for (int i = 0; i < 200; ++i) puts.push_back(Put("plans", "p" + std::to_string(i), '"' + std::string(500, 'x') + '"'));
    ASSERT_OK(store->Write(bg, puts, std::nullopt));
    store->Close();  // the last connection: the log is folded into the file
  }
  // Reads the whole file as raw bytes, both to damage it and afterwards to show that the failed
  // open left it untouched.
  const auto slurp = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  std::string bytes = slurp();
  ASSERT_GT(bytes.size(), 20u * 4096);
  bytes.replace(10 * 4096, 4096, std::string(4096, '\x55'));  // one page of the records, overwritten
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

  auto db = Database::Open(path);
  ASSERT_FALSE(db);
  // The error names the damaged file's path, and the file's bytes are unchanged afterwards.
  EXPECT_TRUE(db.error().text().starts_with("打开本机数据库: 数据库文件 " + path + " 已损坏")) << db.error().text();
  EXPECT_EQ(slurp(), bytes);
}

// A database from before the account column existed gains it and keeps its
// rows; opening it again changes nothing.
TEST(StoreFiles, MigratesTheSyncStateTable) {
  TempDir dir;
  const std::string path = dir.file("tarvo.db");
  {
    // Builds the older schema with raw SQLite calls, with no account column and one existing sync
    // row and record, so the Store's own open code cannot create the table first.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE sync_state (id INTEGER PRIMARY KEY CHECK(id = 1), origin TEXT NOT NULL DEFAULT '',"
                           " token TEXT NOT NULL DEFAULT '', device_id TEXT NOT NULL DEFAULT '',"
                           " cursor INTEGER NOT NULL DEFAULT 0, last_sync INTEGER NOT NULL DEFAULT 0,"
                           " issue TEXT NOT NULL DEFAULT '');"
                           "INSERT INTO sync_state VALUES (1, 'https://s.example', 'tok', 'dev', 4, 5, '');"
                           "CREATE TABLE records (store TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,"
                           " PRIMARY KEY (store, key));"
                           "INSERT INTO records VALUES ('plans', 'p', '{\"old\":true}');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  const auto columns = [](Store& s) { return Column(s, "SELECT name FROM pragma_table_info('sync_state')"); };
  const std::vector<std::string> want = {"id", "origin", "token", "device_id", "cursor", "last_sync", "issue", "account"};
  // The second open runs on the already migrated file and must find the same columns and data.
  for (int open = 0; open < 2; ++open) {
    auto store = OpenStore(path);
    ASSERT_TRUE(store);
    EXPECT_EQ(columns(*store), want);
    auto conn = store->connection(bg);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->origin, "https://s.example");
    EXPECT_EQ(conn->token, "tok");
    EXPECT_EQ(conn->cursor, 4);
    EXPECT_EQ(conn->account, "");
    EXPECT_EQ(store->Get(bg, "plans", "p").value(), "{\"old\":true}");
    store->Close();
  }
}

TEST(StoreLog, StatementsAreLoggedWithPlaceholdersOnly) {
  TempDir dir;
  const auto sink = std::make_shared<log::MemorySink>();
  const auto logger = std::make_shared<log::Logger>(std::vector<std::shared_ptr<log::Sink>>{sink});

  {  // With the usual threshold, ordinary work and a lookup that finds nothing log nothing.
    // Under the default slow threshold, a normal write and a Get that finds nothing produce no log
    // output at all.
    auto store = OpenStore(dir.file("quiet.db"), {.logger = logger});
    ASSERT_TRUE(store->Write(bg, {Put("kv", "secret", R"("hunter2")")}, std::nullopt).value());
    EXPECT_EQ(store->Get(bg, "kv", "nothing-here").value(), std::nullopt);
    EXPECT_EQ(sink->text(), "");
  }

  // Every statement counts as slow with a zero threshold.
  auto store = OpenStore(dir.file("tarvo.db"), {.logger = logger, .slow = 0ms});
  // The key and value include recognisable text, so the checks below can show that bound values
  // never reach the log.
  ASSERT_TRUE(store->Write(bg, {Put("kv", "secret-key", R"("hunter2")")}, std::nullopt).value());
  // Fails on purpose with a missing table, to show the error entry also omits the bound value.
  const Status bad = store->transact(bg, [](Conn& conn) -> Status {
    return conn.query("SELECT value FROM nowhere WHERE key = ?", {std::string_view("hunter3")}, [](const Row&) {});
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "no such table: nowhere");

  const std::string text = sink->text();
  EXPECT_EQ(text.find("hunter"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret-key"), std::string::npos) << text;
  // The slow entry carries the INSERT text with its ? placeholders at WARN level, and the failure
  // is logged at ERROR with the statement, the error text and the elapsed time.
  EXPECT_NE(text.find("level=WARN msg=sql_slow sql=\"INSERT INTO records(store, key, value) VALUES(?, ?, ?) "), std::string::npos) << text;
  EXPECT_NE(text.find("level=ERROR msg=sql_error sql=\"SELECT value FROM nowhere WHERE key = ?\" error=\"no such table: nowhere\" elapsed="),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tarvo::local
