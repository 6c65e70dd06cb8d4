// The App's account, device and sync methods as the page calls them, against
// the fake sync service over loopback: their JSON, when the page is told to
// reload, and the synchronisation started after a sign-in.
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "desktop/app.h"
#include "fakes/sync_service.h"
#include "local/database.h"
#include "testing/result.h"
#include "testing/temp_dir.h"

namespace tarvo::desktop {
namespace {

using namespace std::chrono_literals;
using Fault = fakes::SyncService::Fault;

// The login code the fake service accepts; any other code, such as the 000000 used below, is
// refused.
constexpr char kCode[] = "135790";
// The string the shell callback records for a storage event with null data: SetUp's lambda joins
// the event name and its data with one space.
constexpr char kStorage[] = "tarvo:storage null";

// The default logger replaced by one in memory for the test's duration.
class CapturedLog {
 public:
  // Installs a logger that writes only into sink_, and keeps the previous default so the
  // destructor can put it back.
  CapturedLog() : previous_(log::Default()) {
    log::SetDefault(std::make_shared<log::Logger>(std::vector<std::shared_ptr<log::Sink>>{sink_}));
  }
  // Restores the saved logger, so nested captures must end in reverse order.
  ~CapturedLog() { log::SetDefault(previous_); }
  std::string text() const { return sink_->text(); }

 private:
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<log::Logger> previous_;
};

class SyncBindingsTest : public ::testing::Test {
 protected:
  // Each test gets its own database file, a store on it and an App whose page methods are bound
  // into methods_.
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(auto db, local::Database::Open(dir_.file("tarvo.db")));
    ASSERT_OK_AND_ASSIGN(store_, local::Store::New(db));
    app_ = std::make_unique<App>(*store_, Context::Background(), writes_);
    // The first callback records each event as name and data under mu_, because the App's
    // background sync task can call it while the test thread reads; the second callback does
    // nothing here.
    app_->set_shell(
        [this](std::string_view name, std::string_view data) {
          absl::MutexLock lock(&mu_);
          emitted_.push_back(std::string(name) + " " + std::string(data));
        },
        [] {});
    app_->bind(methods_);
  }

  void TearDown() override {
    // The App goes first because it was built on *store_ and must not outlive the open store.
    app_.reset();
    store_->Close();
  }

  // Calls a bound method as the page would, with JSON-encoded arguments. The outcome comes back as
  // one string: the JSON result, "error: " plus the error text, or "no such method" for an unbound
  // name.
  std::string Call(std::string_view name, Args args = {}) {
    const Method* m = methods_.find(std::string(kMethodPrefix) + std::string(name));
    if (m == nullptr) return "no such method";
    auto r = (*m)(args);
    return r ? *r : "error: " + r.error().text();
  }
  // JSON-encodes a string, so pc becomes "pc" with its quotes; this is the form that arguments and
  // results take.
  static std::string Str(std::string_view s) { return jsjson::Marshal(std::string(s)).value(); }
  std::string origin() const { return Str(service_.origin()); }

  // Returns the recorded events and empties the list, so each check sees only what happened since
  // the last take.
  std::vector<std::string> TakeEmitted() {
    absl::MutexLock lock(&mu_);
    return std::exchange(emitted_, {});
  }
  local::SyncState conn() { return store_->connection(Context::Background()).value(); }
  // Counts the pull requests the fake service has received, which shows whether a synchronisation
  // reached the network.
  size_t Pulls() const { return service_.requests("/v1/sync/pull").size(); }

  // With page size 100, every record arrives in one pull until a test lowers it.
  fakes::SyncService service_{{.page_size = 100, .max_push = 0, .login_code = kCode, .pairing_code = ""}};
  tarvo::testing::TempDir dir_;
  std::unique_ptr<local::Store> store_;
  std::shared_ptr<Signal> writes_ = std::make_shared<Signal>();
  std::unique_ptr<App> app_;
  Methods methods_;
  // Guards emitted_, which the shell callback writes from whichever thread emits.
  absl::Mutex mu_;
  std::vector<std::string> emitted_ ABSL_GUARDED_BY(mu_);
};

// Login and SignIn with "verify" and no password are one operation: each
// reloads the page and starts a synchronisation it does not wait for.
TEST_F(SyncBindingsTest, SignInReloadsThePageAndSynchronisesAfterwards) {
  struct Case {
    std::string method;
    Args args;
  };
  const std::vector<Case> cases = {
      {"Login", {origin(), Str("a@example.com"), Str(kCode), Str("pc")}},
      {"SignIn", {origin(), Str("b@example.com"), Str(kCode), Str("pc"), Str("verify"), Str("")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // This is the pull count before the case, since the first case's background sync has already
    // added one when the second case runs.
    const size_t pulls = Pulls();
    // Holds the background pull for 300 ms, so the state can be observed before the sync finishes.
    service_.inject(Fault::Delay("/v1/sync/pull", 300ms));
    ASSERT_EQ(Call(c.method, c.args), "null");
    // The caller is answered while the sync task's pull is still delayed.
    EXPECT_EQ(TakeEmitted(), std::vector<std::string>{kStorage});
    // last_sync stays 0 until the delayed pull completes, which shows that the call returned
    // first.
    EXPECT_EQ(conn().last_sync, 0);
    EXPECT_TRUE(conn().connected());
    EXPECT_EQ(conn().account, jsjson::Decode<std::string>(c.args[1]).value());
    // Waits for the background sync, after which exactly one more pull was made and a sync time
    // was recorded.
    app_->join();
    EXPECT_EQ(Pulls(), pulls + 1);
    EXPECT_GT(conn().last_sync, 0);
    // Logout also emits a reload, which the next line discards so the next case starts signed out
    // and with no events.
    ASSERT_EQ(Call("Logout"), "null");
    TakeEmitted();
  }
}

TEST_F(SyncBindingsTest, AFailedSignInNeitherReloadsNorSynchronises) {
  EXPECT_EQ(Call("Login", {origin(), Str("a@example.com"), Str("000000"), Str("pc")}), "error: 验证码错误");
  // Joining first ensures no background task is left that could still emit or pull before the
  // checks.
  app_->join();
  EXPECT_TRUE(TakeEmitted().empty());
  EXPECT_EQ(Pulls(), 0u);
  EXPECT_EQ(Call("SyncStatus"), R"({"connected":false})");
}

TEST_F(SyncBindingsTest, TheSyncAfterSignInLogsItsFailure) {
  CapturedLog log;
  service_.inject(Fault::Answer("/v1/sync/pull", 503, R"({"error":{"message":"维护中"}})"));
  // Login still answers null, so the failure of the sync does not reach the caller.
  ASSERT_EQ(Call("Login", {origin(), Str("a@example.com"), Str(kCode), Str("pc")}), "null");
  app_->join();
  EXPECT_NE(log.text().find("level=WARN msg=sync error="), std::string::npos) << log.text();
  EXPECT_NE(Call("SyncStatus").find(R"("issue":)"), std::string::npos);
}

TEST_F(SyncBindingsTest, EnrolmentSignalsTheSynchroniserAndDevicesHaveThePagesShapes) {
  EXPECT_EQ(Call("SyncStatus"), R"({"connected":false})");
  ASSERT_EQ(Call("Enroll", {origin(), Str("办公室电脑"), Str("")}), "null");
  // try_take consumes the signal, so the check at the end sees only signals raised after this
  // point.
  EXPECT_TRUE(writes_->try_take());
  EXPECT_TRUE(TakeEmitted().empty());
  const std::string me = conn().device_id;
  // Once enrolled, the status carries the origin.
  EXPECT_EQ(Call("SyncStatus"), R"({"origin":)" + origin() + R"(,"connected":true})");

  const std::string pairing = Call("Pairing");
  EXPECT_TRUE(pairing.starts_with(R"({"code":")")) << pairing;
  EXPECT_NE(pairing.find(R"(","expires_at":")"), std::string::npos) << pairing;

  // A second device joins with the code; the first one removes it.
  const std::string code = jsjson::Decode<syncproto::Pairing>(pairing).value().code;
  tarvo::testing::TempDir other_dir;
  ASSERT_OK_AND_ASSIGN(auto other_db, local::Database::Open(other_dir.file("tarvo.db")));
  ASSERT_OK_AND_ASSIGN(auto other, local::Store::New(other_db));
  // A second store in its own directory enrols through the Store directly with the pairing code
  // and becomes another device.
  ASSERT_OK(other->Enroll(Context::Background(), service_.origin(), "手机", code));
  const std::string them = other->connection(Context::Background()).value().device_id;
  EXPECT_EQ(Call("Devices"), R"({"current":")" + me + R"(","devices":[{"id":")" + me +
                                 R"(","name":"办公室电脑","platform":"desktop"},{"id":")" + them +
                                 R"(","name":"手机","platform":"desktop"}]})");
  EXPECT_EQ(Call("RemoveDevice", {Str(them)}), "null");
  // Removal succeeds once; removing the same id again fails.
  EXPECT_EQ(Call("RemoveDevice", {Str(them)}), "error: 设备不存在");
  EXPECT_EQ(Call("DeviceName"), Str(local::DeviceName()));
  other->Close();

  // A failed enrolment signals nothing.
  EXPECT_EQ(Call("Enroll", {origin(), Str("pc"), Str("nope")}), "error: 请先移除当前设备");
  EXPECT_FALSE(writes_->try_take());
}

TEST_F(SyncBindingsTest, SyncReloadsThePageOnlyWhenLocalDataChanged) {
  ASSERT_EQ(Call("Enroll", {origin(), Str("pc"), Str("")}), "null");
  const std::string me = conn().device_id;
  // Nothing changed on the service, so a sync emits no reload.
  EXPECT_EQ(Call("Sync"), "null");
  EXPECT_TRUE(TakeEmitted().empty());

  service_.put(me, "plans", "p1", R"({"title":"跑步"})");
  EXPECT_EQ(Call("Sync"), "null");
  EXPECT_EQ(TakeEmitted(), std::vector<std::string>{kStorage});
  EXPECT_EQ(Call("Get", {Str("plans"), Str("p1")}), R"({"key":"p1","value":{"title":"跑步"}})");

  // A first page applied, then the second fails: the page still reloads.
  service_.set_page_size(1);
  // With one record per page, p2 and p3 need two pulls.
  service_.put(me, "plans", "p2", R"({"title":"读书"})");
  service_.put(me, "plans", "p3", R"({"title":"游泳"})");
  // Faults are taken in order: the first pull passes untouched, the second
  // is dropped.
  service_.inject(Fault::Delay("/v1/sync/pull", 0ms));
  service_.inject(Fault::Drop("/v1/sync/pull"));
  const std::string failed = Call("Sync");
  EXPECT_TRUE(failed.starts_with("error: ")) << failed;
  EXPECT_EQ(TakeEmitted(), std::vector<std::string>{kStorage});
  // The failure is kept as an issue in SyncStatus.
  EXPECT_NE(Call("SyncStatus").find(R"("issue":)"), std::string::npos);
  EXPECT_EQ(Call("Get", {Str("plans"), Str("p2")}), R"({"key":"p2","value":{"title":"读书"}})");
  // p3 belonged to the dropped page, so Get answers null for it.
  EXPECT_EQ(Call("Get", {Str("plans"), Str("p3")}), "null");
}

TEST_F(SyncBindingsTest, LogoutSynchronisesFirstAndOnlyLogsThatFailure) {
  ASSERT_EQ(Call("Enroll", {origin(), Str("pc"), Str("")}), "null");
  // Write takes a JSON array of records; the plan stays pending until a sync pushes it.
  ASSERT_EQ(Call("Write", {R"([{"store":"plans","key":"p1","value":{"title":"跑步"}}])", "null"}), "true");
  const std::string me = conn().device_id;
  ASSERT_EQ(Call("Logout"), "null");
  EXPECT_EQ(TakeEmitted(), std::vector<std::string>{kStorage});
  ASSERT_TRUE(service_.get(me, "plans", "p1").has_value()) << "the last pass pushed the pending plan";
  // After logout the origin is kept, but connected is false.
  EXPECT_EQ(Call("SyncStatus"), R"({"origin":)" + origin() + R"(,"connected":false})");

  CapturedLog log;
  ASSERT_EQ(Call("Enroll", {origin(), Str("pc"), Str("")}), "null");
  // The final pull fails with 500, yet Logout still answers null and disconnects; the failure
  // shows only as a logout_sync warning.
  service_.inject(Fault::Answer("/v1/sync/pull", 500, R"({"error":{"message":"坏了"}})"));
  ASSERT_EQ(Call("Logout"), "null");
  EXPECT_NE(log.text().find("level=WARN msg=logout_sync error="), std::string::npos) << log.text();
  EXPECT_FALSE(conn().connected());
  EXPECT_EQ(TakeEmitted(), std::vector<std::string>{kStorage});
}

}  // namespace
}  // namespace tarvo::desktop
