/*
 * Tests the App methods the page calls through the shell bridge, over a real SQLite store in a
 * temporary directory. SetUp opens the database and store, gives the App a write Signal and a
 * shell emitter that records events, and binds its methods into a Methods table. Call looks a
 * method up under kMethodPrefix, runs it on JSON-text arguments and flattens the answer or error
 * to a string. Cases cover revision-checked writes and the write signal, cancellation, argument
 * checking, the version and engine methods, and the same calls made over HTTP through ShellServer.
 */
#include "desktop/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "desktop/shell_server.h"
#include "engine/solve.h"
#include "local/database.h"
#include "testing/http.h"
#include "testing/result.h"
#include "testing/temp_dir.h"

namespace tarvo::desktop {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The App over a real SQLite file in a fresh directory, with its bound
// methods registered the way the shell server sees them.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(auto db, local::Database::Open(dir_.file("tarvo.db")));
    ASSERT_OK_AND_ASSIGN(store_, local::Store::New(db));
    // Shared with the App: an applied write that changes something sets it, and tests consume it
    // with try_take.
    writes_ = std::make_shared<Signal>();
    app_ = std::make_unique<App>(*store_, Context::Background(), writes_);
    // The first callback records each emitted event as its name, a space and its data; the second
    // does nothing.
    app_->set_shell([this](std::string_view name, std::string_view data) {
      emitted_.push_back(std::string(name) + " " + std::string(data));
    }, [] {});
    app_->bind(methods_);
  }

  // Closes the store so the database file is released before the temporary directory is destroyed.
  void TearDown() override { store_->Close(); }

  // The bound method's JSON answer, or its error's text after "error: ".
  std::string Call(std::string_view name, Args args = {}) {
    const Method* m = methods_.find(std::string(kMethodPrefix) + std::string(name));
    if (m == nullptr) return "no such method";
    auto r = (*m)(args);
    // Keeps bad-argument errors apart from other failures so tests can tell a refusal of the
    // arguments from a failure in the store.
    if (!r) return (Is(r.error(), ErrBadArguments) ? "bad arguments: " : "error: ") + r.error().text();
    return *r;
  }

  tarvo::testing::TempDir dir_;
  std::unique_ptr<local::Store> store_;
  std::shared_ptr<Signal> writes_;
  std::unique_ptr<App> app_;
  Methods methods_;
  std::vector<std::string> emitted_;
};

TEST_F(AppTest, StoreMethodsAnswerThePagesShapes) {
  EXPECT_EQ(Call("Snapshot"), R"({"revision":0,"plans":[],"kv":[]})");
  // The second argument is the base revision the page last saw; 0 matches the fresh store, so the
  // write is applied and the revision becomes 1, and the null value of p1 is stored as a record.
  EXPECT_EQ(Call("Write", {R"([{"store":"plans","key":"p2","value":{"title":"跑步","n":[1,2]}},)"
                           R"({"store":"plans","key":"p1","value":null},)"
                           R"({"store":"kv","key":"theme","value":"dark"}])",
                           "0"}),
            "true");
  EXPECT_TRUE(writes_->try_take());

  // Records list in key order: p1 before p2, though p2 was written first.
  EXPECT_EQ(Call("List", {R"("plans")"}),
            R"([{"key":"p1","value":null},{"key":"p2","value":{"title":"跑步","n":[1,2]}}])");
  EXPECT_EQ(Call("Get", {R"("plans")", R"("p2")"}), R"({"key":"p2","value":{"title":"跑步","n":[1,2]}})");
  // A missing key answers JSON null, not an error.
  EXPECT_EQ(Call("Get", {R"("plans")", R"("missing")"}), "null");
  EXPECT_EQ(Call("Snapshot"), R"({"revision":1,"plans":[{"key":"p1","value":null},)"
                              R"({"key":"p2","value":{"title":"跑步","n":[1,2]}}],"kv":[{"key":"theme","value":"dark"}]})");
  EXPECT_EQ(Call("List", {R"("todo")"}), "error: 未知本地存储");
  EXPECT_EQ(Call("Get", {R"("todo")", R"("k")"}), "error: 未知本地存储");

  // deleted:true removes p1, and a null base is accepted at revision 1 as it was at revision 0.
  EXPECT_EQ(Call("Write", {R"([{"store":"plans","key":"p1","deleted":true}])", "null"}), "true");
  EXPECT_EQ(Call("Get", {R"("plans")", R"("p1")"}), "null");
  EXPECT_TRUE(writes_->try_take());
}

TEST_F(AppTest, OnlyAnAppliedNonEmptyWriteSignalsTheSynchroniser) {
  ASSERT_EQ(Call("Write", {R"([{"store":"kv","key":"a","value":1}])", "null"}), "true");
  ASSERT_TRUE(writes_->try_take());

  // A stale base: refused, nothing changes, no signal.
  EXPECT_EQ(Call("Write", {R"([{"store":"kv","key":"a","value":2}])", "0"}), "false");
  // Nothing to write: applied, but no change to announce.
  EXPECT_EQ(Call("Write", {"[]", "1"}), "true");
  // An invalid record fails the whole write.
  EXPECT_EQ(Call("Write", {R"([{"store":"kv","key":"b","value":3},{"store":"kv","key":"","value":4}])", "null"}),
            "error: 无效的本地记录");
  // None of the three writes above set the signal.
  EXPECT_FALSE(writes_->try_take());
  EXPECT_EQ(Call("Snapshot"), R"({"revision":1,"plans":[],"kv":[{"key":"a","value":1}]})");
}

TEST_F(AppTest, ClearEmptiesTheStoreWithoutEventOrSignal) {
  // shared holds records but never shows in Snapshot, which carries only plans and kv.
  ASSERT_EQ(Call("Write", {R"([{"store":"plans","key":"p","value":{}},{"store":"shared","key":"s","value":{}}])", "null"}),
            "true");
  ASSERT_TRUE(writes_->try_take());
  // Clear answers null and raises the revision from 1 to 2, but sets no signal and emits no event.
  EXPECT_EQ(Call("Clear"), "null");
  EXPECT_EQ(Call("Snapshot"), R"({"revision":2,"plans":[],"kv":[]})");
  EXPECT_EQ(Call("List", {R"("shared")"}), "[]");
  EXPECT_FALSE(writes_->try_take());
  EXPECT_TRUE(emitted_.empty());

  // notify is what sends the storage event to the shell, with null as its data.
  app_->notify();
  EXPECT_THAT(emitted_, ::testing::ElementsAre("tarvo:storage null"));
}

// Shutdown cancels the application context: store calls made for the page
// after that fail with its cause instead of touching the database.
TEST_F(AppTest, StoreMethodsFailOnceTheApplicationContextIsCancelled) {
  // This App gets its own cancellable context; the fixture's App serves only the final Snapshot.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  App app(*store_, ctx, writes_);
  Methods methods;
  app.bind(methods);
  // Cancelled before any call, so each method, though its arguments are valid, must fail with
  // ErrCanceled and not as bad arguments.
  cancel();
  const std::pair<std::string, Args> calls[] = {
      {"List", {R"("plans")"}},
      {"Get", {R"("plans")", R"("p")"}},
      {"Snapshot", {}},
      {"Write", {R"([{"store":"kv","key":"k","value":1}])", "null"}},
      {"Clear", {}},
  };
  for (const auto& [name, args] : calls) {
    auto r = (*methods.find("main.App." + name))(args);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(Is(r.error(), ErrCanceled)) << name << ": " << r.error().text();
    EXPECT_FALSE(Is(r.error(), ErrBadArguments)) << name;
  }
  EXPECT_FALSE(writes_->try_take());
  // The Write above never reached the database: the revision is still 0.
  EXPECT_EQ(Call("Snapshot"), R"({"revision":0,"plans":[],"kv":[]})");
}

TEST_F(AppTest, WrongArgumentsAreRefusedBeforeTheStoreIsTouched) {
  // Each case has the wrong count or JSON type: a missing or extra argument, a non-string store,
  // an object where a list is needed, a string or fractional base, an array for Solve, or an
  // argument to a method that takes none.
  const std::pair<std::string_view, Args> cases[] = {
      {"List", {}},
      {"List", {"7"}},
      {"List", {R"("plans")", R"("extra")"}},
      {"Get", {R"("plans")"}},
      {"Write", {R"([{"store":"kv","key":"a","value":1}])"}},
      {"Write", {R"({"store":"kv","key":"a","value":1})", "null"}},
      {"Write", {R"([{"store":"kv","key":"a","value":1}])", "\"0\""}},
      {"Write", {R"([{"store":"kv","key":"a","value":1}])", "1.5"}},
      {"Snapshot", {"null"}},
      {"Solve", {"[]"}},
      {"AppVersion", {"1"}},
  };
  for (const auto& [name, args] : cases) EXPECT_THAT(Call(name, args), StartsWith("bad arguments: ")) << name;
  // Nothing was written and no signal was set, so every refusal came before the store was touched.
  EXPECT_EQ(Call("Snapshot"), R"({"revision":0,"plans":[],"kv":[]})");
  EXPECT_FALSE(writes_->try_take());
}

TEST_F(AppTest, VersionAndSolve) {
  EXPECT_EQ(Call("AppVersion"), R"("0.1.6")");

  const std::string input =
      R"({"engine_version":1,"horizon_start":"2026-03-02","horizon_days":2,"timezone":"Asia/Shanghai",)"
      R"("task_defs":[{"key":"read","title":"阅读","category":"study","duration_min":60,)"
      R"("frequency":{"type":"daily"},"splittable":false,"sort_order":1}],"constraints":[],"pinned_blocks":[]})";
  const std::string solved = Call("Solve", {input});
  // The bound Solve must answer exactly what the engine gives for the same input once marshalled.
  auto expected = engine::Solve(*jsjson::Decode<engine::SolveInput>(input));
  ASSERT_TRUE(expected);
  EXPECT_EQ(solved, *jsjson::Marshal(*expected));
  EXPECT_THAT(solved, HasSubstr(R"("task_key":"read")"));

  std::string bad_zone = input;
  // 13 is the length of "Asia/Shanghai"; the unknown zone makes the engine refuse, and its text
  // follows "error: ".
  bad_zone.replace(bad_zone.find("Asia/Shanghai"), 13, "Mars/Olympus");
  EXPECT_THAT(Call("Solve", {bad_zone}), StartsWith("error: engine: invalid input"));
}

// Each of the engine's rules, bound: one request that works and one the
// engine refuses, whose text reaches the page as it is.
TEST_F(AppTest, EngineRulesAnswerOrFailWithTheEnginesText) {
  const std::string block =
      R"({"id":"b1","title":"会议","category":"work","start_utc":"2026-03-02T01:00:00.000Z",)"
      R"("end_utc":"2026-03-02T02:00:00.000Z","pinned":true,"origin":"manual"})";
  const std::string other =
      R"({"id":"b2","title":"跑步","category":"sport","start_utc":"2026-03-02T01:30:00.000Z",)"
      R"("end_utc":"2026-03-02T02:30:00.000Z","pinned":false,"origin":"engine"})";
  // Builds a three-day plan state in the given zone holding the given blocks.
  auto state = [&](std::string_view zone, std::string_view blocks) {
    return R"({"plan":{"id":"p1","title":"计划","horizon_start":"2026-03-02","horizon_days":3,"timezone":")" +
           std::string(zone) + R"(","status":"active","version":1},"task_defs":[],"constraints":[],"blocks":[)" +
           std::string(blocks) + "]}";
  };
  const std::string sh = "Asia/Shanghai";
  struct Case {
    std::string method;
    std::string request;
    std::vector<std::string> want;  // parts of the answer, or the error's start
  };
  // b1 and b2 overlap by 30 minutes, which FindConflicts reports as overlap_min and
  // ScheduleConflicts as the shared interval.
  const Case cases[] = {
      {"ApplyPatch",
       R"({"ops":[{"op":"add_block","value":{"title":"读书","start_utc":"2026-03-03T01:00:00Z",)"
       R"("end_utc":"2026-03-03T02:00:00Z"}}],"state":)" + state(sh, block) + "}",
       {R"("id":"ai-b-0")", R"("inverse_ops":[{"op":"remove_block","id":"ai-b-0")", R"("requires_reschedule":false,"missing":[]})"}},
      {"ApplyPatch", R"({"ops":[{"op":"add_block","client_id":"x"}],"state":)" + state(sh, "") + "}",
       {"error: engine: invalid input: add_block without value"}},
      {"ReschedulePinnedBlocks", R"({"ops":[],"before":)" + state(sh, block) + R"(,"after":)" + state(sh, block) + "}",
       {R"({"keep":[{"id":"b1",)"}},
      {"ReschedulePinnedBlocks",
       R"({"ops":[{"op":"update_constraint","id":"c1","patch":{"payload":[1]}}],"before":)" + state(sh, block) +
           R"(,"after":)" + state(sh, block) + "}",
       {"error: engine: invalid input: invalid constraint payload"}},
      {"BlockBusyCuts", R"({"blocks":[)" + block + R"(],"timezone":"Asia/Shanghai"})",
       {R"("id":"cut-b1-2026-03-02-540")", R"("start":"09:00")"}},
      {"BlockBusyCuts", R"({"blocks":[)" + block + R"(],"timezone":"../etc/passwd"})", {"error: engine: invalid input"}},
      // 2026-03-03 10:00 in Shanghai, inside the horizon; then a horizon that starts later.
      {"NowPastCut", R"({"timezone":"Asia/Shanghai","horizon_start":"2026-03-02","horizon_days":3,"now_ms":1772503200000})",
       {R"("id":"now-past")", R"("date":"2026-03-03")"}},
      {"NowPastCut", R"({"timezone":"Asia/Shanghai","horizon_start":"2026-03-05","horizon_days":3,"now_ms":1772503200000})",
       {"[]"}},
      {"NowPastCut", R"({"timezone":"","horizon_start":"2026-03-02","horizon_days":3,"now_ms":0})",
       {"error: engine: invalid input"}},
      {"ScheduleConflicts",
       R"({"proposed":[)" + other + R"(],"constraints":[],"existing":[)" + block +
           R"(],"horizon_start":"2026-03-02","days":3,"timezone":"Asia/Shanghai"})",
       {R"("proposed":{"id":"b2")", R"("existing":{"id":"b1")", R"("start_utc":"2026-03-02T01:30:00.000Z","end_utc":"2026-03-02T02:00:00.000Z"})"}},
      {"ScheduleConflicts",
       R"({"proposed":[)" + other + R"(],"constraints":[],"existing":[)" + block +
           R"(],"horizon_start":"2026-03-02","days":3,"timezone":"Mars/Olympus"})",
       {"error: engine: invalid input"}},
      {"FindConflicts",
       R"({"plans":[{"id":"p1","title":"工作","blocks":[)" + block + R"(]},{"id":"p2","title":"运动","blocks":[)" + other +
           R"(]}],"focus":""})",
       {R"("planId":"p1")", R"("planId":"p2")", R"("overlap_min":30)", R"("merged_title":"会议 + 跑步")"}},
  };
  for (const auto& c : cases) {
    const std::string got = Call(c.method, {c.request});
    for (const auto& part : c.want) {
      // Error texts and the empty list must open the answer; other parts may appear anywhere in
      // it.
      if (part.starts_with("error: ") || part == "[]")
        EXPECT_THAT(got, StartsWith(part)) << c.method << " " << c.request;
      else
        EXPECT_THAT(got, HasSubstr(part)) << c.method << " " << c.request;
    }
  }
}

// The App behind the real shell server, as the page reaches it.
TEST_F(AppTest, BoundCallsOverTheShellServer) {
  // The same methods_ table, now reached over HTTP with the server's bearer token.
  ASSERT_OK_AND_ASSIGN(auto server, ShellServer::Start(Assets(), methods_));
  auto call = [&](const std::string& body) {
    return tarvo::testing::Fetch("POST", server->origin() + "/bridge/call",
                                 {{"Authorization", "Bearer " + server->token()}}, body);
  };

  // Arguments arrive as JSON values, so base 0 is a number here and matches the fresh store.
  auto wrote = call(R"({"method":"main.App.Write","args":[[{"store":"kv","key":"k","value":{"a":1}}],0]})");
  EXPECT_EQ(wrote.status, 200);
  EXPECT_EQ(wrote.body, R"({"result":true})");

  auto failed = call(R"({"method":"main.App.List","args":["todo"]})");
  // A method's own error comes back as 422, with its text under "error".
  EXPECT_EQ(failed.status, 422);
  EXPECT_EQ(failed.body, R"({"error":"未知本地存储"})");

  // Malformed JSON, a record where a list is needed, and an unknown method each answer 400 without
  // running anything.
  for (std::string body : {R"({"method":"main.App.Write","args":[[{"store":"kv","key":"k","value":2}],1})",
                           R"({"method":"main.App.Write","args":[{"store":"kv","key":"k","value":2},1]})",
                           R"({"method":"main.App.Wipe","args":[]})"}) {
    EXPECT_EQ(call(body).status, 400) << body;
  }
  auto snap = call(R"({"method":"main.App.Snapshot","args":[]})");
  // Only the first write landed: revision 1 and k holding the object.
  EXPECT_EQ(snap.body, R"({"result":{"revision":1,"plans":[],"kv":[{"key":"k","value":{"a":1}}]}})");
}

}  // namespace
}  // namespace tarvo::desktop
