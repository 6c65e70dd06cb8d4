// The App's account and synchronisation methods, and the background
// synchroniser (see app.h).
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/log.h"
#include "desktop/app.h"

namespace tarvo::desktop {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// Without a test code, or on the user's own data directory, this returns the default schedule.
// Otherwise passes come every 1.5 s or 150 ms after the last write, and background() pairs the
// directory with the test origin.
SyncSchedule SyncScheduleFromEnv(std::string_view data_dir) {
  SyncSchedule s;
  const std::string code = Env("TARVO_SYNC_TEST_CODE");
  // Only a separate data directory may pair itself: never the user's own.
  if (code.empty() || data_dir.empty()) return s;
  s.period = std::chrono::milliseconds(1'500);
  s.quiet = std::chrono::milliseconds(150);
  s.test_origin = Env("TARVO_SYNC_TEST_ORIGIN");
  s.test_code = code;
  return s;
}

App::~App() { join(); }

// Swaps the pending futures out under the lock and waits outside it, so a SignIn on another thread
// is not held up. A sign-in sync started after the swap is not waited for.
void App::join() {
  std::vector<std::future<void>> tasks;
  {
    absl::MutexLock lock(&tasks_mu_);
    tasks.swap(sign_in_syncs_);
  }
  for (auto& t : tasks) t.wait();
}

Status App::Enroll(std::string_view origin, std::string_view device_name, std::string_view code) const {
  TARVO_TRY(store_.Enroll(ctx_, origin, device_name, code));
  writes_->notify();
  return {};
}

Status App::Login(std::string_view origin, std::string_view email, std::string_view code,
                  std::string_view device_name) const {
  return SignIn(origin, email, code, device_name, "verify", "");
}

Status App::SignIn(std::string_view origin, std::string_view email, std::string_view code,
                   std::string_view device_name, std::string_view method, std::string_view password) const {
  TARVO_TRY(store_.SignIn(ctx_, origin, email, code, device_name, method, password));
  notify();
  absl::MutexLock lock(&tasks_mu_);
  // Finished futures are dropped first, so the list holds only syncs still running.
  std::erase_if(sign_in_syncs_,
                [](const std::future<void>& t) { return t.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // The sync runs on its own thread, so the bound call returns once the sign-in is stored. Its
  // error is only logged.
  sign_in_syncs_.push_back(std::async(std::launch::async, [this] {
    if (Status st = Sync(); !st) log::Warn("sync", {{"error", st.error()}});
  }));
  return {};
}

Status App::Logout() const {
  // The last pass runs before logging out; its failure is logged and does not stop the logout.
  const local::SyncResult last = store_.Sync(ctx_);
  if (last.error) log::Warn("logout_sync", {{"error", *last.error}});
  Status out = store_.Logout(ctx_);
  // A last pass that pulled records changed the page's data even when the
  // logout itself then failed.
  if (out || last.changed) notify();
  return out;
}

Status App::Sync() const {
  const local::SyncResult r = store_.Sync(ctx_);
  if (r.changed) notify();
  if (r.error) return Fail(*r.error);
  return {};
}

void App::background() const {
  // A pass's error is the stored issue the page shows; nothing to add here.
  const auto pass = [this] { (void)Sync(); };

  // In test mode one pass runs first. Then, if the store is not connected, the directory is
  // enrolled with the test code and synced again.
  if (schedule_.test_mode()) {
    pass();
    Status connected = [&]() -> Status {
      const local::SyncStatus status = TARVO_TRY(store_.SyncStatus(ctx_));
      if (status.connected) return {};
      TARVO_TRY(store_.Enroll(ctx_, schedule_.test_origin, kSyncTestDeviceName, schedule_.test_code));
      return Sync();
    }();
    if (!connected) log::Warn("sync_test_connect", {{"error", connected.error()}});
  }
  pass();

  using Clock = Context::Clock;
  Clock::time_point tick = Clock::now() + schedule_.period;
  std::optional<Clock::time_point> quiet_until;
  // Each wait on writes ends at the next tick or at the end of the quiet window, whichever comes
  // first. A write only restarts the quiet window, so a burst gives one pass a quiet period after
  // its last write: with quiet 150 ms, writes at 0 and 100 ms give a pass at 250 ms.
  while (!ctx_.Done()) {
    auto [until, stop] = Context::WithDeadline(ctx_, quiet_until ? std::min(tick, *quiet_until) : tick);
    const bool written = writes_->wait(until);
    stop();
    if (ctx_.Done()) return;
    const Clock::time_point now = Clock::now();
    if (written) {
      quiet_until = now + schedule_.quiet;
      continue;
    }
    const bool quiet_over = quiet_until && now >= *quiet_until;
    const bool ticked = now >= tick;
    if (quiet_over) quiet_until.reset();
    // With period 1500 ms, tick at 1500 and a wake at 4000 ms, tick moves 3000 then 4500 and one
    // pass runs.
    if (ticked) {
      // Ticks that fell due during a long pass are not queued up.
      while (tick <= now) tick += schedule_.period;
    }
    // A quiet window ending and a tick falling due on the same wake give a single pass.
    if (quiet_over || ticked) pass();
  }
}

}  // namespace tarvo::desktop
