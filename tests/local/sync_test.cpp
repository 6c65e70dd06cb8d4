#include <gtest/gtest.h>

#include <thread>

#include "fakes/sync_service.h"
#include "local/store.h"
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
using Fault = fakes::SyncService::Fault;

const Context bg = Context::Background();

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_OK(store->Enroll(bg, service.origin(), "pc", "")); }

  fakes::SyncService service;
  TempDir dir;
  std::unique_ptr<Store> store = OpenStore(dir.file("tarvo.db"));

  std::string device() { return store->connection(bg).value().device_id; }
  SyncState conn() { return store->connection(bg).value(); }
  int64_t revision() { return store->Snapshot(bg).value().revision; }
  void write(std::vector<Mutation> m) { ASSERT_OK(store->Write(bg, m, std::nullopt)); }
  std::vector<std::string> meta(std::string_view where = "1") {
    return Column(*store, "SELECT store || '/' || key || ' v' || version || ' e' || (edit > 0) FROM sync_meta WHERE " +
                              std::string(where) + " ORDER BY store, key");
  }
  std::optional<std::string> get(std::string_view s, std::string_view key) { return store->Get(bg, s, key).value(); }
  SyncResult sync_ok() {
    SyncResult r = store->Sync(bg);
    EXPECT_FALSE(r.error) << r.error->text();
    return r;
  }
  std::string sync_error() {
    SyncResult r = store->Sync(bg);
    EXPECT_TRUE(r.error);
    return r.error ? r.error->text() : "";
  }
  // The pushed changes of every push request, as decoded by the service.
  std::vector<syncproto::PushRequest> pushes() {
    std::vector<syncproto::PushRequest> out;
    for (const auto& r : service.requests("/v1/sync/push")) out.push_back(jsjson::Decode<syncproto::PushRequest>(r.body).value());
    return out;
  }
  void wait_for(const std::string& prefix) {
    while (service.requests(prefix).empty()) std::this_thread::sleep_for(2ms);
  }
};

TEST_F(SyncTest, NothingPendingOnlyPulls) {
  const SyncResult r = sync_ok();
  EXPECT_FALSE(r.changed);
  EXPECT_TRUE(pushes().empty());
  EXPECT_EQ(service.requests("/v1/sync/pull?since=0").size(), 1u);
  EXPECT_GT(conn().last_sync, 0);
}

TEST_F(SyncTest, PushesInBatchesOfTwoHundredInEditOrder) {
  std::vector<std::string> want;
  for (const char* prefix : {"c", "b", "a"}) {
    std::vector<Mutation> m;
    for (int i = 0; i < 150; ++i) {
      m.push_back(Put("plans", prefix + std::to_string(100 + i), "{}"));
      want.push_back(m.back().key);
    }
    write(m);
  }
  const SyncResult r = sync_ok();
  EXPECT_FALSE(r.changed);
  const auto sent = pushes();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].changes.size(), 200u);
  EXPECT_EQ(sent[1].changes.size(), 200u);
  EXPECT_EQ(sent[2].changes.size(), 50u);
  std::vector<std::string> got;
  for (const auto& p : sent)
    for (const auto& c : p.changes) got.push_back(c.key);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(meta("edit > 0 OR version != 1").empty());
  EXPECT_EQ(service.get(device(), "plans", "a100")->version, 1);
}

TEST_F(SyncTest, TooLargeBatchesAreHalved) {
  std::vector<Mutation> m;
  for (int i = 0; i < 200; ++i) m.push_back(Put("plans", "p" + std::to_string(i), "{}"));
  write(m);
  service.set_max_push(100);
  sync_ok();
  const auto sent = pushes();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].changes.size(), 200u);
  EXPECT_EQ(sent[1].changes.size(), 100u);
  EXPECT_EQ(sent[2].changes.size(), 100u);
  EXPECT_TRUE(meta("edit > 0").empty());

  // One change that is still too large fails like any other error.
  write({Put("plans", "big", "{}")});
  service.inject(Fault::Answer("/v1/sync/push", 413, R"({"error":{"message":"太大"}})"));
  EXPECT_EQ(sync_error(), "太大");
  EXPECT_EQ(conn().issue, "太大");
  EXPECT_EQ(meta("key = 'big'"), std::vector<std::string>{"plans/big v0 e1"});
}

TEST_F(SyncTest, DeletionsTravelWithoutValue) {
  write({Put("plans", "gone", "{}"), Put("plans", "nul", "null"), Put("plans", "kept", R"({"a":1})")});
  write({Delete("plans", "gone")});
  sync_ok();
  const auto sent = service.requests("/v1/sync/push");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"({"store":"plans","key":"gone","deleted":true,"base_version":0,)"), std::string::npos)
      << sent[0].body;
  EXPECT_NE(sent[0].body.find(R"({"store":"plans","key":"nul","deleted":true,"base_version":0,)"), std::string::npos);
  EXPECT_NE(sent[0].body.find(R"("key":"kept","value":{"a":1},"deleted":false)"), std::string::npos);
  EXPECT_TRUE(service.get(device(), "plans", "gone")->deleted);
}

TEST_F(SyncTest, RewrittenDuringPushStaysPending) {
  write({Put("plans", "p", R"({"v":1})")});
  service.inject(Fault::Delay("/v1/sync/push", 300ms));
  std::thread writer([&] {
    wait_for("/v1/sync/push");
    write({Put("plans", "p", R"({"v":2})")});
  });
  sync_ok();
  writer.join();
  EXPECT_EQ(meta(), std::vector<std::string>{"plans/p v1 e1"});
  sync_ok();
  const auto sent = pushes();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].changes[0].base_version, 1);
  EXPECT_EQ(sent[1].changes[0].value.text, R"({"v":2})");
  EXPECT_EQ(meta(), std::vector<std::string>{"plans/p v2 e0"});
}

TEST_F(SyncTest, RejectedChangeTakesTheServiceRecord) {
  write({Put("plans", "p", R"({"mine":1})"), Put("plans", "q", R"({"mine":2})")});
  service.put(device(), "plans", "p", R"({"theirs":1})");
  service.put(device(), "plans", "q", std::nullopt);
  const int64_t before = revision();
  const SyncResult r = sync_ok();
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(get("plans", "p"), R"({"theirs":1})");
  EXPECT_EQ(get("plans", "q"), std::nullopt);
  EXPECT_EQ(meta(), (std::vector<std::string>{"plans/p v1 e0", "plans/q v1 e0"}));
  EXPECT_EQ(revision(), before + 1);
}

TEST_F(SyncTest, RejectedWhileRewrittenLeavesRecordAndRow) {
  write({Put("plans", "p", R"({"mine":1})")});
  service.put(device(), "plans", "p", R"({"theirs":1})");
  service.inject(Fault::Delay("/v1/sync/push", 300ms));
  std::thread writer([&] {
    wait_for("/v1/sync/push");
    write({Put("plans", "p", R"({"mine":2})")});
  });
  sync_ok();
  writer.join();
  EXPECT_EQ(get("plans", "p"), R"({"mine":2})");
  EXPECT_EQ(meta(), std::vector<std::string>{"plans/p v0 e1"});
}

TEST_F(SyncTest, HostileVerdictsChangeNothing) {
  struct Case {
    std::string answer, want;
  };
  const Case cases[] = {
      {R"({"results":[]})", "推送结果数量不一致"},
      {R"({"results":[{"store":"plans","key":"other","status":"applied","version":1}]})", "推送结果记录不一致"},
      {R"({"results":[{"store":"plans","key":"p","status":"applied","version":0}]})", "推送结果记录不一致"},
      {R"({"results":[{"store":"plans","key":"p","status":"rejected","version":2}]})", "冲突结果缺少对应记录"},
      {R"({"results":[{"store":"plans","key":"p","status":"rejected","version":2,)"
       R"("current":{"store":"plans","key":"p","value":{},"version":3}}]})",
       "冲突结果缺少对应记录"},
      {R"({"results":[{"store":"plans","key":"p","status":"merged","version":2}]})", "未知同步裁决"},
  };
  write({Put("plans", "p", R"({"mine":1})")});
  const int64_t before = revision();
  for (const auto& c : cases) {
    service.inject(Fault::Answer("/v1/sync/push", 200, c.answer));
    EXPECT_EQ(sync_error(), c.want) << c.answer;
    EXPECT_EQ(conn().issue, c.want);
    EXPECT_EQ(meta(), std::vector<std::string>{"plans/p v0 e1"});
    EXPECT_EQ(get("plans", "p"), R"({"mine":1})");
  }
  const char* malformed[] = {R"({"results":{}})", R"({"results":[{"version":"1"}]})", "[", ""};
  for (const char* body : malformed) {
    service.inject(Fault::Answer("/v1/sync/push", 200, body));
    EXPECT_TRUE(store->Sync(bg).error) << body;
    EXPECT_EQ(meta(), std::vector<std::string>{"plans/p v0 e1"});
  }
  EXPECT_EQ(revision(), before);
  EXPECT_TRUE(service.requests("/v1/sync/pull").empty());
}

TEST_F(SyncTest, OlderVerdictIsIgnored) {
  write({Put("plans", "p", "{}")});
  ASSERT_TRUE(Exec(*store, "UPDATE sync_meta SET version = 5"));
  service.inject(
      Fault::Answer("/v1/sync/push", 200, R"({"results":[{"store":"plans","key":"p","status":"applied","version":3}]})"));
  sync_ok();
  EXPECT_EQ(meta(), std::vector<std::string>{"plans/p v5 e1"});
}

TEST_F(SyncTest, PullAppliesOnlyNewerRecordsWithoutPendingChanges) {
  const std::string me = device();
  write({Put("kv", "theme", R"("dark")"), Put("plans", "del", "{}")});
  ASSERT_TRUE(Exec(*store, "UPDATE sync_meta SET edit = 0, version = 1 WHERE key = 'del';"
                           "INSERT INTO sync_meta(store, key, version) VALUES('plans', 'known', 4)"));
  service.put(me, "plans", "new", R"({"n":1})");
  service.put(me, "kv", "theme", R"("light")");
  service.put(me, "kv", "profile", R"({"p":1})");
  service.put(me, "plans", "del", "{}");
  service.put(me, "plans", "del", std::nullopt);  // version 2: a deletion
  service.put(me, "plans", "known", R"({"old":1})");
  service.put(me, "plans", "pending", R"({"theirs":1})");
  // A local write while the page is on the wire makes "pending" pending.
  service.inject(Fault::Delay("/v1/sync/pull", 300ms));
  std::thread writer([&] {
    wait_for("/v1/sync/pull");
    write({Put("plans", "pending", R"({"mine":1})")});
  });
  const int64_t before = revision();
  const SyncResult r = sync_ok();
  writer.join();
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(get("plans", "new"), R"({"n":1})");
  EXPECT_EQ(get("kv", "profile"), R"({"p":1})");
  EXPECT_EQ(get("kv", "theme"), R"("dark")");          // not synchronised
  EXPECT_EQ(get("plans", "del"), std::nullopt);         // pulled deletion
  EXPECT_EQ(get("plans", "known"), std::nullopt);       // version 1 is older than 4
  EXPECT_EQ(get("plans", "pending"), R"({"mine":1})");  // waits for its push
  EXPECT_EQ(meta(), (std::vector<std::string>{"kv/profile v1 e0", "plans/del v2 e0", "plans/known v4 e0",
                                              "plans/new v1 e0", "plans/pending v0 e1"}));
  EXPECT_EQ(revision(), before + 2);  // the local write and the page
}

TEST_F(SyncTest, PagesSaveTheCursorAndOnlyTheLastSetsLastSync) {
  service.set_page_size(2);
  for (const char* key : {"a", "b", "c"}) service.put(device(), "plans", key, "{}");
  ASSERT_TRUE(Exec(*store, "UPDATE sync_state SET issue = 'old problem'"));
  service.inject(Fault::Answer("/v1/sync/pull?since=2", 500));
  const SyncResult r = store->Sync(bg);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(conn().cursor, 2);
  EXPECT_EQ(conn().last_sync, 0);
  EXPECT_EQ(conn().issue, "同步请求失败（500）");
  EXPECT_EQ(get("plans", "b"), "{}");
  EXPECT_EQ(get("plans", "c"), std::nullopt);

  sync_ok();
  EXPECT_EQ(conn().cursor, 3);
  EXPECT_GT(conn().last_sync, 0);
  EXPECT_EQ(conn().issue, "");
  EXPECT_EQ(get("plans", "c"), "{}");
}

TEST_F(SyncTest, BadCursorsAndPagesFail) {
  service.put(device(), "plans", "a", "{}");
  service.put(device(), "plans", "b", "{}");
  service.rewind_cursors(5);
  EXPECT_EQ(sync_error(), "同步游标无效");
  EXPECT_EQ(conn().issue, "同步游标无效");
  service.rewind_cursors(0);
  ASSERT_TRUE(Exec(*store, "UPDATE sync_state SET cursor = 1"));
  const char* bad[] = {
      R"({"changes":[],"cursor":1,"has_more":true})",  // stands still with more to come
      R"({"changes":[{"store":"plans","key":"x","version":"7"}],"cursor":2})",
      R"({"changes":[{"store":"plans","key":"x","version":3,"deleted":false}],"cursor":2})",  // no value
      R"({"changes":null,"cursor":-1})",
  };
  for (const char* body : bad) {
    service.inject(Fault::Answer("/v1/sync/pull", 200, body));
    EXPECT_TRUE(store->Sync(bg).error) << body;
    EXPECT_EQ(conn().cursor, 1);
    EXPECT_EQ(get("plans", "x"), std::nullopt);
  }
  sync_ok();
  EXPECT_EQ(get("plans", "b"), "{}");
}

TEST_F(SyncTest, UnauthorisedDisconnects) {
  write({Put("plans", "p", "{}")});
  service.inject(Fault::Answer("/v1/sync/push", 401));
  SyncResult r = store->Sync(bg);
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.changed);  // a paired device keeps its records
  EXPECT_FALSE(conn().connected());
  EXPECT_EQ(conn().issue, "本机已被移除，请重新配对");
  EXPECT_EQ(get("plans", "p"), "{}");
}

TEST_F(SyncTest, UnauthorisedSignedInDeviceLosesItsSynchronisedRecords) {
  ASSERT_OK(store->Logout(bg));
  ASSERT_OK(store->RequestCode(bg, service.origin(), "a@b.c"));
  ASSERT_OK(store->Login(bg, service.origin(), "a@b.c", service.code_for("a@b.c"), "pc"));
  write({Put("plans", "p", "{}")});
  service.inject(Fault::Answer("/v1/sync/pull", 401));
  SyncResult r = store->Sync(bg);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.changed);
  EXPECT_FALSE(conn().connected());
  EXPECT_EQ(get("plans", "p"), std::nullopt);
}

TEST_F(SyncTest, ClearDuringAPassEndsItQuietly) {
  service.put(device(), "plans", "a", "{}");
  service.inject(Fault::Delay("/v1/sync/pull", 300ms));
  std::thread clearer([&] {
    wait_for("/v1/sync/pull");
    EXPECT_OK(store->Clear(bg));
  });
  const SyncResult r = store->Sync(bg);
  clearer.join();
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(get("plans", "a"), std::nullopt);
  EXPECT_EQ(conn().cursor, 0);
  EXPECT_EQ(conn().issue, "");
}

TEST_F(SyncTest, OnePassAtATime) {
  service.inject(Fault::Delay("/v1/sync/pull", 300ms));
  std::thread first([&] { EXPECT_FALSE(store->Sync(bg).error); });
  wait_for("/v1/sync/pull");
  const SyncResult second = store->Sync(bg);
  EXPECT_FALSE(second.changed);
  EXPECT_FALSE(second.error);
  first.join();
  EXPECT_EQ(service.requests("/v1/sync/pull").size(), 1u);
}

TEST_F(SyncTest, SkippedWhileAnAccountOperationRuns) {
  write({Put("plans", "p", "{}")});
  service.inject(Fault::Delay("/v1/devices/", 300ms));
  std::thread logout([&] { EXPECT_OK(store->Logout(bg)); });
  wait_for("/v1/devices/");
  const SyncResult r = store->Sync(bg);
  logout.join();
  EXPECT_FALSE(r.changed);
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(service.requests("/v1/sync").empty());
}

TEST_F(SyncTest, DroppedConnectionIsStoredAsIssue) {
  write({Put("plans", "p", "{}")});
  service.inject(Fault::Drop("/v1/sync/push"));
  const SyncResult r = store->Sync(bg);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(conn().issue, r.error->text());
  EXPECT_EQ(meta(), std::vector<std::string>{"plans/p v0 e1"});
  sync_ok();
  EXPECT_EQ(meta(), std::vector<std::string>{"plans/p v1 e0"});
}

TEST_F(SyncTest, TwoDevicesMeet) {
  write({Put("plans", "p1", R"({"t":"a"})"), Put("kv", "profile", R"({"n":"me"})")});
  sync_ok();
  ASSERT_OK_AND_ASSIGN(syncproto::Pairing code, store->Pairing(bg));
  TempDir dir2;
  auto other = OpenStore(dir2.file("tarvo.db"));
  ASSERT_OK(other->Enroll(bg, service.origin(), "phone", code.code));
  SyncResult r = other->Sync(bg);
  ASSERT_FALSE(r.error);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(other->Get(bg, "plans", "p1").value(), R"({"t":"a"})");

  ASSERT_OK(other->Write(bg, {Put("plans", "p1", R"({"t":"b"})")}, std::nullopt));
  ASSERT_FALSE(other->Sync(bg).error);
  EXPECT_TRUE(sync_ok().changed);
  EXPECT_EQ(get("plans", "p1"), R"({"t":"b"})");
  EXPECT_EQ(meta("key = 'p1'"), std::vector<std::string>{"plans/p1 v2 e0"});
}

}  // namespace
}  // namespace tarvo::local
