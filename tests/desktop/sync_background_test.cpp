// The background synchroniser against the fake sync service over loopback,
// with short intervals: its first pass, the periodic passes, one pass after a
// burst of writes, pairing itself in sync test mode, and its end at shutdown.
// Passes are counted by the pulls the service received (one page each).
#include <gtest/gtest.h>

#include <cstdlib>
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
using Clock = std::chrono::steady_clock;

// The code the fake service accepts for claiming a pairing.
constexpr char kPairing[] = "PAIR-2468";
// One hour, so a timer set to it never fires during a test.
constexpr std::chrono::milliseconds kNever{3'600'000};

// Swaps the default logger for one that writes to memory, and restores the previous one when it is
// destroyed; make it a local that outlives the code under test.
class CapturedLog {
 public:
  CapturedLog() : previous_(log::Default()) {
    log::SetDefault(std::make_shared<log::Logger>(std::vector<std::shared_ptr<log::Sink>>{sink_}));
  }
  ~CapturedLog() { log::SetDefault(previous_); }
  std::string text() const { return sink_->text(); }

 private:
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  std::shared_ptr<log::Logger> previous_;
};

// Polls until pred holds; false after the timeout.
template <class F>
bool Eventually(F pred, std::chrono::milliseconds timeout = 5s) {
  // Checks pred before the deadline on each round, 5 ms apart, so a 150 ms timeout gives about
  // thirty tries.
  const auto end = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class SyncBackgroundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK_AND_ASSIGN(auto db, local::Database::Open(dir_.file("tarvo.db")));
    ASSERT_OK_AND_ASSIGN(store_, local::Store::New(db));
    // cancel_ ends this context, which is how Stop ends background().
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    app_ = std::make_unique<App>(*store_, ctx_, writes_);
    // The first callback records each emitted event's name under mu_, since it is called from the
    // background thread; the second does nothing.
    app_->set_shell(
        [this](std::string_view name, std::string_view) {
          absl::MutexLock lock(&mu_);
          emitted_.emplace_back(name);
        },
        [] {});
  }

  void TearDown() override {
    // The background thread is joined before the App it uses is destroyed, and the store is closed
    // last.
    Stop();
    app_.reset();
    store_->Close();
  }

  void Start(SyncSchedule schedule) {
    app_->set_sync_schedule(std::move(schedule));
    task_ = std::thread([this] { app_->background(); });
  }
  void Stop() {
    cancel_();
    if (task_.joinable()) task_.join();
  }

  size_t Pulls() const { return service_.requests("/v1/sync/pull").size(); }
  size_t Emitted() {
    absl::MutexLock lock(&mu_);
    return emitted_.size();
  }
  local::SyncState conn() { return store_->connection(Context::Background()).value(); }

  // A page size of 100 is more than any test writes, so each pass makes exactly one pull.
  fakes::SyncService service_{{.page_size = 100, .max_push = 0, .login_code = "", .pairing_code = kPairing}};
  tarvo::testing::TempDir dir_;
  std::unique_ptr<local::Store> store_;
  Context ctx_;
  std::function<void()> cancel_;
  std::shared_ptr<Signal> writes_ = std::make_shared<Signal>();
  std::unique_ptr<App> app_;
  std::thread task_;
  absl::Mutex mu_;
  std::vector<std::string> emitted_ ABSL_GUARDED_BY(mu_);
};

TEST_F(SyncBackgroundTest, OnePassAtOnceThenOneEveryPeriod) {
  ASSERT_OK(store_->Enroll(Context::Background(), service_.origin(), "pc", ""));
  const auto started = Clock::now();
  Start({.period = 200ms, .quiet = kNever});
  // The first pass must come within 150 ms of start, well under the 200 ms period.
  ASSERT_TRUE(Eventually([&] { return Pulls() >= 1; }, 150ms)) << "the first pass runs at once";
  ASSERT_TRUE(Eventually([&] { return Pulls() >= 4; }));
  // Three periods must have passed for the fourth pass.
  EXPECT_GE(Clock::now() - started, 600ms);
}

TEST_F(SyncBackgroundTest, ABurstOfWritesLeadsToOnePassTheQuietTimeAfterTheLast) {
  ASSERT_OK(store_->Enroll(Context::Background(), service_.origin(), "pc", ""));
  const std::string me = conn().device_id;
  // No periodic passes, so after the first pass only writes can start one.
  Start({.period = kNever, .quiet = 200ms});
  ASSERT_TRUE(Eventually([&] { return Pulls() == 1; }));
  Clock::time_point last_write;
  // Ten writes 40 ms apart, each under the 200 ms quiet time, so the timer restarts each time and
  // about 400 ms pass with no pass.
  for (int i = 0; i < 10; ++i) {
    const std::string value = "{\"n\":" + std::to_string(i) + "}";
    ASSERT_OK(app_->Write({{"plans", "p" + std::to_string(i), jsjson::Raw{value}, false}}, std::nullopt));
    last_write = Clock::now();
    std::this_thread::sleep_for(40ms);
  }
  EXPECT_EQ(Pulls(), 1u) << "no pass while the writes keep coming";
  ASSERT_TRUE(Eventually([&] { return Pulls() == 2; }));
  // The timer starts when the synchroniser takes the signal, a moment
  // before the write returns here.
  EXPECT_GE(Clock::now() - last_write, 190ms);
  // All ten writes reached the service under this device's id.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(service_.get(me, "plans", "p" + std::to_string(i)).has_value()) << i;
  // After 500 ms, well past the quiet time, there is still no further pass, and a single push
  // carried all ten writes.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(Pulls(), 2u);
  EXPECT_EQ(service_.requests("/v1/sync/push").size(), 1u);
}

TEST_F(SyncBackgroundTest, APassThatChangedLocalDataReloadsThePage) {
  ASSERT_OK(store_->Enroll(Context::Background(), service_.origin(), "pc", ""));
  // A plan waits on the service before start, so the first pass changes local data. Later passes
  // change nothing, so after three pulls there is still exactly one emit.
  service_.put(conn().device_id, "plans", "p1", R"({"title":"跑步"})");
  Start({.period = 100ms, .quiet = kNever});
  ASSERT_TRUE(Eventually([&] { return Pulls() >= 3; }));
  EXPECT_EQ(Emitted(), 1u);
}

TEST_F(SyncBackgroundTest, TestModeEnrolsADeviceThatIsNotConnectedAndSynchronises) {
  // Another instance of the test pair already wrote into the shared space.
  tarvo::testing::TempDir other_dir;
  ASSERT_OK_AND_ASSIGN(auto other_db, local::Database::Open(other_dir.file("tarvo.db")));
  ASSERT_OK_AND_ASSIGN(auto other, local::Store::New(other_db));
  // The other device claims with the same code and syncs p1 into the shared space.
  ASSERT_OK(other->Enroll(Context::Background(), service_.origin(), "other", kPairing));
  ASSERT_OK(other->Write(Context::Background(), {{"plans", "p1", jsjson::Raw{R"({"title":"跑步"})"}, false}},
                         std::nullopt));
  ASSERT_FALSE(other->Sync(Context::Background()).error);

  // This store is not enrolled, so test mode claims the pairing code, then syncs, and p1 arrives
  // locally.
  Start({.period = kNever, .quiet = kNever, .test_origin = service_.origin(), .test_code = kPairing});
  ASSERT_TRUE(Eventually([&] { return store_->Get(Context::Background(), "plans", "p1").value().has_value(); }));
  const std::vector<syncproto::Device> devices = service_.devices(conn().device_id);
  // The service lists this desktop second, under the test-mode name and its own id.
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].name, "Desktop (sync test)");
  EXPECT_EQ(devices[1].id, conn().device_id);
  EXPECT_TRUE(Eventually([&] { return Emitted() >= 1; })) << "the page reloads after the pass";
  other->Close();
}

TEST_F(SyncBackgroundTest, TestModeOnAConnectedDeviceDoesNotEnrol) {
  ASSERT_OK(store_->Enroll(Context::Background(), service_.origin(), "pc", ""));
  const std::string me = conn().device_id;
  Start({.period = kNever, .quiet = kNever, .test_origin = service_.origin(), .test_code = kPairing});
  // Test mode's pass, then the first ordinary one.
  ASSERT_TRUE(Eventually([&] { return Pulls() == 2; }));
  EXPECT_TRUE(service_.requests("/v1/pairings/claim").empty());
  EXPECT_EQ(conn().device_id, me);
}

TEST_F(SyncBackgroundTest, TestModeLogsAFailedEnrolmentAndCarriesOn) {
  CapturedLog log;
  // A wrong code is logged as a warning with the service's message, and the store stays
  // unconnected.
  Start({.period = 50ms, .quiet = kNever, .test_origin = service_.origin(), .test_code = "WRONG"});
  ASSERT_TRUE(Eventually([&] { return log.text().find("msg=sync_test_connect") != std::string::npos; }));
  EXPECT_NE(log.text().find("level=WARN msg=sync_test_connect error=配对码无效或已过期"), std::string::npos)
      << log.text();
  EXPECT_FALSE(conn().connected());
  // The loop runs on (not connected: its passes send nothing) until shutdown.
  std::this_thread::sleep_for(150ms);
  // Three 50 ms periods later there is still one claim, so the enrolment is tried once and not on
  // every pass.
  EXPECT_EQ(service_.requests("/v1/pairings/claim").size(), 1u);
}

TEST_F(SyncBackgroundTest, ShutdownEndsTheTaskWhileItWaits) {
  ASSERT_OK(store_->Enroll(Context::Background(), service_.origin(), "pc", ""));
  Start({.period = kNever, .quiet = kNever});
  ASSERT_TRUE(Eventually([&] { return Pulls() == 1; }));
  // The signal starts an hour-long quiet wait, so Stop must cancel a task that is waiting, within
  // a second and with no second pull.
  writes_->notify();
  const auto before = Clock::now();
  Stop();
  EXPECT_LT(Clock::now() - before, 1s);
  EXPECT_EQ(Pulls(), 1u);
}

TEST(SyncScheduleFromEnv, TestModeNeedsASeparateDataDirectory) {
  struct Case {
    const char* code;
    std::string data_dir;
    bool test_mode;
  };
  // Test mode needs both a code and a data directory. It shortens the period from 30 s to 1500 ms
  // and the quiet time from 3 s to 150 ms, and keeps the origin and code only in test mode.
  const Case cases[] = {
      {"PAIR", "/tmp/a", true},
      {"PAIR", "", false},
      {"", "/tmp/a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.data_dir);
    ::setenv("TARVO_SYNC_TEST_CODE", c.code, 1);
    ::setenv("TARVO_SYNC_TEST_ORIGIN", "http://127.0.0.1:9", 1);
    const SyncSchedule s = SyncScheduleFromEnv(c.data_dir);
    EXPECT_EQ(s.test_mode(), c.test_mode);
    EXPECT_EQ(s.period, c.test_mode ? 1500ms : 30s);
    EXPECT_EQ(s.quiet, c.test_mode ? 150ms : 3s);
    EXPECT_EQ(s.test_origin, c.test_mode ? "http://127.0.0.1:9" : "");
    EXPECT_EQ(s.test_code, c.test_mode ? "PAIR" : "");
  }
  ::unsetenv("TARVO_SYNC_TEST_CODE");
  ::unsetenv("TARVO_SYNC_TEST_ORIGIN");
}

}  // namespace
}  // namespace tarvo::desktop
