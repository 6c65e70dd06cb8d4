/*
 * Tests the local store's account and sync-connection handling against a fake sync service. The
 * cases cover requesting and verifying codes, each sign-in method, device pairing and enrolment,
 * device removal and logout. They also check what each step does to local records, sync metadata
 * and the offline archive. The fixture opens a store in a temporary directory, and its helpers
 * read tables back as sorted strings. Faults injected on the service simulate error answers,
 * dropped connections and delayed answers. A delay lets a second thread change local state while a
 * request is in flight.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "fakes/sync_service.h"
#include "local/store.h"
#include "local/temp_store.h"
#include "testing/result.h"

namespace tarvo::local {
namespace {

using namespace std::chrono_literals;
using testing::Column;
using testing::Exec;
using testing::OpenStore;
using testing::Put;
using testing::TempDir;
using Fault = fakes::SyncService::Fault;

// One background context shared by every call in this file.
const Context bg = Context::Background();
// The fixture's service is built with this as its login code.
constexpr char kCode[] = "246810";

TEST(AuthToken, OnlyForTheStoredOrigin) {
  TempDir dir;
  auto store = OpenStore(dir.file("tarvo.db"));
  // With nothing stored, any origin gets an empty token.
  EXPECT_EQ(store->AuthToken(bg, "https://sync.example"), "");
  ASSERT_TRUE(Exec(*store, "UPDATE sync_state SET origin='https://sync.example', token='tok'"));
  // The given origin is matched after trimming spaces and a trailing slash, and the scheme is
  // matched case-insensitively.
  EXPECT_EQ(store->AuthToken(bg, " https://sync.example/ "), "tok");
  EXPECT_EQ(store->AuthToken(bg, "HTTPS://sync.example"), "tok");
  EXPECT_EQ(store->AuthToken(bg, "https://other.example"), "");
  // An unparsable origin or an empty stored token gives "".
  EXPECT_EQ(store->AuthToken(bg, "not a url"), "");
  ASSERT_TRUE(Exec(*store, "UPDATE sync_state SET token=''"));
  EXPECT_EQ(store->AuthToken(bg, "https://sync.example"), "");
}

TEST(DeviceName, IsNeverBlank) {
  const std::string name = DeviceName();
  EXPECT_FALSE(name.empty());
  // The name is already trimmed, so callers can send it as is.
  EXPECT_EQ(std::string(trim_space(name)), name);
}

class AccountTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the directory exists before the store opens in it,
  // and the store is destroyed first.
  fakes::SyncService service{{.page_size = 100, .max_push = 0, .login_code = kCode, .pairing_code = ""}};
  TempDir dir;
  std::unique_ptr<Store> store = OpenStore(dir.file("tarvo.db"));

  // Tests compare revisions before and after a step to count how many times it changed the store.
  int64_t revision() { return store->Snapshot(bg).value().revision; }
  SyncState conn() { return store->connection(bg).value(); }
  std::vector<std::string> records() {
    // Each row reads "store/key=value", sorted by store then key.
    return Column(*store, "SELECT store || '/' || key || '=' || value FROM records ORDER BY store, key");
  }
  std::vector<std::string> meta() {
    // Each row reads "store/key vN eM", from sync_meta's version and edit.
    return Column(*store, "SELECT store || '/' || key || ' v' || version || ' e' || edit FROM sync_meta ORDER BY store, key");
  }
  std::vector<std::string> archive() {
    return Column(*store, "SELECT store || '/' || key || '=' || value FROM offline_archive ORDER BY store, key");
  }
  void write(std::vector<Mutation> m) { ASSERT_OK(store->Write(bg, m, std::nullopt)); }
  // Two plans, a device-only "kv" record and a syncable "kv" record.
  void seed() {
    write({Put("plans", "p1", R"({"id":"p1"})"), Put("plans", "p2", R"({"id":"p2"})"), Put("kv", "theme", R"("dark")"),
           Put("kv", "profile", R"({"n":1})")});
  }
  // An empty pairing code enrols the device without an account.
  void pair() { ASSERT_OK(store->Enroll(bg, service.origin(), "pc", "")); }
};

TEST_F(AccountTest, RequestCodeAndVerify) {
  // A blank email and a plain-HTTP origin on a non-local host are both refused.
  EXPECT_EQ(store->RequestCode(bg, service.origin(), "  ").error().text(), "请输入邮箱");
  EXPECT_EQ(store->RequestCode(bg, "http://sync.example", "a@b.c").error().text(),
            "请输入 HTTPS 同步服务地址。本机和局域网调试可使用 HTTP。");
  // The trailing slash on the origin and the spaces around the email are trimmed.
  ASSERT_OK(store->RequestCode(bg, service.origin() + "/", " a@b.c "));
  const auto sent = service.requests("/v1/auth/code");
  ASSERT_EQ(sent.size(), 1u);
  // The body is newline-terminated JSON, and no credential goes with a code request.
  EXPECT_EQ(sent[0].body, "{\"email\":\"a@b.c\"}\n");
  EXPECT_EQ(sent[0].header("Authorization"), "");

  const std::string code = service.code_for("a@b.c");
  ASSERT_EQ(code.size(), 6u);
  ASSERT_OK(store->Login(bg, service.origin(), "a@b.c", code, ""));
  const SyncState s = conn();
  EXPECT_EQ(s.origin, service.origin());
  EXPECT_EQ(s.account, "a@b.c");
  EXPECT_FALSE(s.device_id.empty());
  EXPECT_TRUE(s.connected());
  const auto login = service.requests("/v1/auth/verify");
  ASSERT_EQ(login.size(), 1u);
  // The verify body carries the platform, the device's own name and an empty password.
  EXPECT_EQ(login[0].body,
            "{\"platform\":\"desktop\",\"email\":\"a@b.c\",\"code\":\"" + code + "\",\"name\":\"" + DeviceName() + "\",\"password\":\"\"}\n");
  // The status serialises only origin, connected and account.
  EXPECT_EQ(jsjson::Marshal(store->SyncStatus(bg).value()).value(),
            R"({"origin":")" + service.origin() + R"(","connected":true,"account":"a@b.c"})");
}

TEST_F(AccountTest, SignInInputChecks) {
  struct Case {
    std::string email, code, method, want;
  };
  const Case cases[] = {
      {"a@b.c", kCode, "magic", "未知登录方式"},
      {"a@b.c", "", "verify", "请输入邮箱和验证码"},
      {" ", kCode, "verify", "请输入邮箱和验证码"},
      {"a@b.c", " ", "register", "请输入邮箱和验证码"},
  };
  for (const auto& c : cases) {
    // Each bad input is refused with its own message before any request is sent.
    Status st = store->SignIn(bg, service.origin(), c.email, c.code, "pc", c.method, "pw");
    ASSERT_FALSE(st) << c.method;
    EXPECT_EQ(st.error().text(), c.want);
  }
  EXPECT_TRUE(service.requests().empty());

  // A password sign-in needs no code.
  service.add_account("a@b.c", "secret");
  // A password sign-in needs no code.
  ASSERT_OK(store->SignIn(bg, service.origin(), "a@b.c", "", "pc", "password", "secret"));
  EXPECT_EQ(conn().account, "a@b.c");
  // Once signed in, a further sign-in or enrolment is refused until the device is removed or
  // signed out.
  EXPECT_EQ(store->SignIn(bg, service.origin(), "a@b.c", kCode, "pc", "verify", "").error().text(), "已经登录，请先退出");
  EXPECT_EQ(store->Enroll(bg, service.origin(), "pc", "").error().text(), "请先移除当前设备");
}

TEST_F(AccountTest, ServiceErrorsAndIncompleteAnswers) {
  Status st = store->SignIn(bg, service.origin(), "a@b.c", "", "pc", "password", "wrong");
  ASSERT_FALSE(st);
  // The service's rejection of a wrong password maps to a local message.
  EXPECT_EQ(st.error().text(), "邮箱或密码错误");

  service.inject(Fault::Answer("/v1/auth/verify", 200, R"({"token":"t","account":{"email":"a@b.c"}})"));
  // An answer missing the device fields fails as incomplete, and a token of the wrong type also
  // fails.
  EXPECT_EQ(store->Login(bg, service.origin(), "a@b.c", kCode, "pc").error().text(), "登录结果不完整");
  service.inject(Fault::Answer("/v1/auth/verify", 200, R"({"token":7})"));
  EXPECT_FALSE(store->Login(bg, service.origin(), "a@b.c", kCode, "pc"));
  service.inject(Fault::Answer("/v1/devices", 200, R"({"device":{"id":"d"}})"));
  EXPECT_EQ(store->Enroll(bg, service.origin(), "pc", "").error().text(), "配对结果不完整");
  EXPECT_EQ(store->Enroll(bg, service.origin(), " ", "").error().text(), "请输入设备名");
  service.inject(Fault::Drop("/v1/devices"));
  EXPECT_FALSE(store->Enroll(bg, service.origin(), "pc", ""));
  // The failed attempts leave the store unconnected and unwritten, at revision 0.
  EXPECT_FALSE(conn().connected());
  EXPECT_EQ(revision(), 0);
}

TEST_F(AccountTest, SignInOnAPairedDevice) {
  seed();
  pair();
  const SyncState paired = conn();
  // Same origin: the device token goes along and the service keeps its space.
  ASSERT_OK(store->Login(bg, service.origin(), "a@b.c", kCode, "pc"));
  // On the same origin, the sign-in sends the device token and the device id is kept.
  EXPECT_EQ(service.requests("/v1/auth/verify").back().header("Authorization"), "Bearer " + paired.token);
  EXPECT_EQ(conn().device_id, paired.device_id);
  // Records and their three metadata rows stay as they were.
  EXPECT_EQ(records().size(), 4u);
  EXPECT_EQ(meta().size(), 3u);

  // Another origin: no credential, the origin is replaced.
  fakes::SyncService other{{.page_size = 100, .max_push = 0, .login_code = kCode, .pairing_code = ""}};
  TempDir dir2;
  auto second = OpenStore(dir2.file("tarvo.db"));
  ASSERT_OK(second->Enroll(bg, service.origin(), "pc2", ""));
  ASSERT_OK(second->Login(bg, other.origin(), "x@y.z", kCode, "pc2"));
  // On another origin, no credential is sent and the stored origin is replaced.
  EXPECT_EQ(other.requests("/v1/auth/verify").back().header("Authorization"), "");
  EXPECT_EQ(second->connection(bg).value().origin, other.origin());
}

TEST_F(AccountTest, SpaceChangedReplacesSynchronisedData) {
  service.add_account("a@b.c", "pw");
  seed();
  pair();
  // p1 becomes confirmed (edit 0) while profile keeps a pending edit; the cursor, last sync and a
  // run row are set so the reset can be seen.
  ASSERT_TRUE(Exec(*store,
                   "UPDATE sync_meta SET version = 3, edit = 0 WHERE key = 'p1';"
                   "UPDATE sync_meta SET version = 2 WHERE key = 'profile';"
                   "UPDATE sync_state SET cursor = 9, last_sync = 5;"
                   "INSERT INTO runs VALUES('r', 'c', 'done', 1, 2);"));
  const int64_t before = revision();
  ASSERT_OK(store->SignIn(bg, service.origin(), "a@b.c", "", "pc", "password", "pw"));
  // Only the device-only record stays. Records with a pending edit (profile, p2) move to the
  // archive; the confirmed p1 is dropped without archiving.
  EXPECT_EQ(records(), std::vector<std::string>{R"(kv/theme="dark")"});
  EXPECT_EQ(archive(), (std::vector<std::string>{R"(kv/profile={"n":1})", R"(plans/p2={"id":"p2"})"}));
  EXPECT_TRUE(meta().empty());
  EXPECT_TRUE(Column(*store, "SELECT request_id FROM runs").empty());
  const SyncState s = conn();
  EXPECT_EQ(s.cursor, 0);
  EXPECT_EQ(s.last_sync, 0);
  EXPECT_EQ(s.account, "a@b.c");
  // Sync metadata, runs, cursor and last sync are all cleared in one write.
  EXPECT_EQ(revision(), before + 1);
  // The batch is a local RFC 3339 time with fractional seconds.
  const auto batch = Column(*store, "SELECT DISTINCT batch FROM offline_archive");
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_TRUE(batch[0].starts_with("20")) << batch[0];
  EXPECT_NE(batch[0].find('T'), std::string::npos);
}

TEST_F(AccountTest, EnrollWithoutCodeMarksSyncableRecords) {
  seed();
  write({Put("shared", "nothing", "null")});
  const int64_t n = revision();
  const int64_t start = NowMillis();
  pair();
  // Enrolment is one write. Each syncable record gets version 0 and edit equal to the new
  // revision; shared/nothing gets no metadata.
  EXPECT_EQ(revision(), n + 1);
  const std::string e = " e" + std::to_string(n + 1);
  EXPECT_EQ(meta(), (std::vector<std::string>{"kv/profile v0" + e, "plans/p1 v0" + e, "plans/p2 v0" + e}));
  // modified_at is stamped in milliseconds no earlier than the enrolment's start.
  for (const std::string& at : Column(*store, "SELECT modified_at FROM sync_meta")) EXPECT_GE(std::stoll(at), start);
  const SyncState s = conn();
  EXPECT_TRUE(s.connected());
  EXPECT_TRUE(s.account.empty());
  EXPECT_EQ(s.cursor, 0);
}

TEST_F(AccountTest, PairingJoinsAnAccountSpace) {
  ASSERT_OK(store->Login(bg, service.origin(), "a@b.c", kCode, "pc"));
  ASSERT_OK_AND_ASSIGN(syncproto::Pairing p, store->Pairing(bg));
  EXPECT_FALSE(p.code.empty());
  EXPECT_FALSE(p.expires_at.empty());

  TempDir dir2;
  auto second = OpenStore(dir2.file("tarvo.db"));
  ASSERT_OK(second->Write(bg, {Put("plans", "mine", "{}"), Put("kv", "theme", "1")}, std::nullopt));
  const int64_t n = second->Snapshot(bg).value().revision;
  // Joining with a pairing code puts the second device into the first one's account.
  ASSERT_OK(second->Enroll(bg, service.origin(), "phone", p.code));
  // Joining takes two writes. The joining device's own syncable record goes to the archive and no
  // sync metadata remains.
  EXPECT_EQ(second->Snapshot(bg).value().revision, n + 2);
  EXPECT_TRUE(Column(*second, "SELECT key FROM sync_meta").empty());
  EXPECT_EQ(Column(*second, "SELECT key FROM offline_archive"), std::vector<std::string>{"mine"});
  EXPECT_EQ(second->connection(bg).value().account, "a@b.c");

  ASSERT_OK_AND_ASSIGN(syncproto::DeviceList list, store->Devices(bg));
  // The list marks this device as current; the phone was added after it.
  EXPECT_EQ(list.current, conn().device_id);
  ASSERT_EQ(list.devices.size(), 2u);
  EXPECT_EQ(list.devices[1].name, "phone");

  // Removing another device leaves this one connected and drops it from the list.
  ASSERT_OK(store->Remove(bg, list.devices[1].id));
  // Removing another device leaves this one connected.
  EXPECT_TRUE(conn().connected());
  ASSERT_OK_AND_ASSIGN(list, store->Devices(bg));
  EXPECT_EQ(list.devices.size(), 1u);
  // The removed device learns it at its next call.
  auto gone = second->Devices(bg);
  ASSERT_FALSE(gone);
  // The removed device learns of it only on its next call, which fails and records an issue on its
  // connection.
  EXPECT_EQ(gone.error().text(), "设备已被移除");
  EXPECT_EQ(second->connection(bg).value().issue, "本机已被移除，请重新配对");
}

TEST_F(AccountTest, UnauthorisedAnswerDisconnects) {
  ASSERT_OK(store->Login(bg, service.origin(), "a@b.c", kCode, "pc"));
  write({Put("plans", "p", "{}"), Put("kv", "theme", "1")});
  service.inject(Fault::Answer("/v1/devices", 401, R"({"error":{"message":"令牌已吊销"}})"));
  auto list = store->Devices(bg);
  ASSERT_FALSE(list);
  // The error text is taken from the answer's error.message.
  EXPECT_EQ(list.error().text(), "令牌已吊销");
  const SyncState s = conn();
  EXPECT_FALSE(s.connected());
  EXPECT_EQ(s.issue, "本机已被移除，请重新配对");
  EXPECT_EQ(s.origin, service.origin());
  // A 401 disconnects while keeping the origin. It clears the account and drops synced records,
  // keeping only the device-only record.
  EXPECT_TRUE(s.account.empty());
  EXPECT_EQ(records(), std::vector<std::string>{"kv/theme=1"});
  // Once disconnected, device calls are refused locally.
  EXPECT_EQ(store->Devices(bg).error().text(), "请先开启同步或配对");
  EXPECT_EQ(store->Pairing(bg).error().text(), "请先开启同步或配对");
}

TEST_F(AccountTest, RemovingTheOwnDevice) {
  seed();
  pair();
  ASSERT_OK(store->Remove(bg, conn().device_id));
  const SyncState s = conn();
  EXPECT_FALSE(s.connected());
  EXPECT_EQ(s.issue, "本机已断开同步");
  // Removing its own device disconnects this store with an issue, and the data stays.
  EXPECT_EQ(records().size(), 4u);  // a paired device keeps its data
}

TEST_F(AccountTest, Logout) {
  // Not connected: nothing happens.
  ASSERT_OK(store->Logout(bg));
  // Logging out when not connected sends nothing.
  EXPECT_TRUE(service.requests().empty());

  // Paired: the device is revoked and the data stays.
  seed();
  pair();
  const std::string paired_id = conn().device_id;
  ASSERT_OK(store->Logout(bg));
  EXPECT_EQ(records().size(), 4u);
  EXPECT_FALSE(conn().connected());
  EXPECT_EQ(conn().issue, "");
  ASSERT_EQ(service.devices(paired_id).size(), 1u);
  // A paired device is revoked on the service; local data stays and no issue is recorded.
  EXPECT_FALSE(service.devices(paired_id)[0].revoked_at.empty());

  // Signed in: synchronised records go, unconfirmed ones into the archive.
  ASSERT_OK(store->Login(bg, service.origin(), "a@b.c", kCode, "pc"));
  write({Put("plans", "new", "{}")});
  // Marks p1 as confirmed at version 2, so logout drops it rather than archiving it.
  ASSERT_TRUE(Exec(*store, "INSERT INTO sync_meta(store, key, version, edit) VALUES('plans', 'p1', 2, 0) "
                           "ON CONFLICT DO UPDATE SET version = 2, edit = 0"));
  const int64_t before = revision();
  ASSERT_OK(store->Logout(bg));
  EXPECT_EQ(records(), std::vector<std::string>{R"(kv/theme="dark")"});
  EXPECT_EQ(Column(*store, "SELECT key FROM offline_archive WHERE key = 'p1'").size(), 0u);
  EXPECT_EQ(Column(*store, "SELECT key FROM offline_archive WHERE key = 'new'").size(), 1u);
  // In one write, the synced records go and the unconfirmed "new" goes to the archive. The origin
  // is kept for the next sign-in.
  EXPECT_EQ(revision(), before + 1);
  EXPECT_FALSE(conn().connected());
  EXPECT_EQ(conn().origin, service.origin());
}

TEST_F(AccountTest, LogoutRevokeFailureIsLoggedWithoutSecrets) {
  auto sink = std::make_shared<log::MemorySink>();
  auto previous = log::Default();
  // Routes the default logger into a memory sink so the test can read what logout logged.
  log::SetDefault(std::make_shared<log::Logger>(std::vector<std::shared_ptr<log::Sink>>{sink}));
  pair();
  const std::string token = conn().token;
  service.inject(Fault::Answer("/v1/devices/", 503));
  // A failed revoke (503) does not stop the local logout.
  ASSERT_OK(store->Logout(bg));
  // Puts the previous default logger back.
  log::SetDefault(previous);
  EXPECT_FALSE(conn().connected());
  const std::string logged = sink->text();
  EXPECT_NE(logged.find("msg=logout_revoke"), std::string::npos) << logged;
  EXPECT_NE(logged.find("同步请求失败（503）"), std::string::npos) << logged;
  // The device token never appears in the log.
  EXPECT_EQ(logged.find(token), std::string::npos);
}

// Local data or the connection change while the enrolment answer is held back.
TEST_F(AccountTest, EnrollRacesWithLocalChanges) {
  ASSERT_OK(store->Login(bg, service.origin(), "a@b.c", kCode, "pc"));
  ASSERT_OK_AND_ASSIGN(syncproto::Pairing p, store->Pairing(bg));
  // Each race case below uses its own pairing code.
  ASSERT_OK_AND_ASSIGN(syncproto::Pairing p2, store->Pairing(bg));
  TempDir dir2;
  auto second = OpenStore(dir2.file("tarvo.db"));
  struct Case {
    std::string code;
    std::function<void()> meanwhile;
    std::string want;
  };
  const Case cases[] = {
      {p.code, [&] { ASSERT_OK(second->Write(bg, {Put("plans", "x", "{}")}, std::nullopt)); }, "连接时本机数据已变化，请重试"},
      {p2.code, [&] { ASSERT_TRUE(Exec(*second, "UPDATE sync_state SET token = 'other'")); }, "此设备已连接同步服务"},
  };
  for (const auto& c : cases) {
    // The claim answer is held back 300 ms. The helper thread waits until the claim request is
    // recorded, then changes local state inside that window.
    service.inject(Fault::Delay("/v1/pairings/claim", 300ms));
    const size_t seen = service.requests("/v1/pairings/claim").size();
    std::thread meanwhile([&] {
      while (service.requests("/v1/pairings/claim").size() == seen) std::this_thread::sleep_for(2ms);
      c.meanwhile();
    });
    const int64_t before = second->Snapshot(bg).value().revision;
    Status st = second->Enroll(bg, service.origin(), "phone", c.code);
    meanwhile.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    // Only the local write in the first case changes the revision. The failed enrolment itself
    // writes nothing.
    EXPECT_EQ(second->Snapshot(bg).value().revision, before + (c.want == "连接时本机数据已变化，请重试" ? 1 : 0));
    EXPECT_TRUE(Column(*second, "SELECT key FROM sync_meta").empty());
    // The record written in the first case survives both failed enrolments.
    EXPECT_EQ(second->Get(bg, "plans", "x").value().has_value(), true);
  }
}

TEST_F(AccountTest, ConnectionChangedInFlight) {
  pair();
  // The sign-in answer is held back 500 ms so Clear can run while the request is in flight.
  service.inject(Fault::Delay("/v1/auth/verify", 500ms));
  // Clears the device while the sign-in answer is held back.
  std::thread clear([&] {
    while (service.requests("/v1/auth/verify").empty()) std::this_thread::sleep_for(5ms);
    EXPECT_OK(store->Clear(bg));
  });
  Status st = store->Login(bg, service.origin(), "a@b.c", kCode, "pc");
  clear.join();
  ASSERT_FALSE(st);
  // The sign-in notices the connection changed during the request, fails with ErrConnectionChanged
  // and leaves the store disconnected.
  EXPECT_TRUE(Is(st.error(), ErrConnectionChanged));
  EXPECT_FALSE(conn().connected());
}

}  // namespace
}  // namespace tarvo::local
