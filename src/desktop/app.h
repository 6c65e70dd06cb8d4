// The application object whose methods the page calls by "main.App." + name.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "tarvo_version.h"
#include "local/store.h"
#include "desktop/agent_server.h"
#include "desktop/methods.h"
#include "desktop/updater.h"

namespace tarvo::desktop {

// A build setting (TARVO_VERSION).
inline constexpr std::string_view kAppVersion = TARVO_VERSION;

// When the background synchroniser runs, and whether it pairs the device by
// itself (two instances on separate data directories, for testing).
struct SyncSchedule {
  std::chrono::milliseconds period{30'000};  // between passes without writes
  std::chrono::milliseconds quiet{3'000};    // after the last write signal
  // Sync test mode: enrol into the space of this pairing code at origin.
  std::string test_origin;
  std::string test_code;  // empty: test mode off

  bool test_mode() const { return !test_code.empty(); }
};

inline constexpr std::string_view kSyncTestDeviceName = "Desktop (sync test)";

// TARVO_SYNC_TEST_CODE and TARVO_SYNC_TEST_ORIGIN; test mode (with its short
// intervals) only when data_dir (TARVO_DESKTOP_DATA_DIR) is set as well.
SyncSchedule SyncScheduleFromEnv(std::string_view data_dir);

// Safe for concurrent use once the shell is set: every method forwards to
// the store, which takes turns, or to the engine. The sync schedule and the
// updater are set before binding.
class App {
 public:
  // The store outlives the App; ctx is the application context, parent of
  // every store call made for the page; writes is signalled after every
  // applied non-empty Write; endpoint is the chat's loopback address.
  App(local::Store& store, Context ctx, std::shared_ptr<Signal> writes, AgentEndpoint endpoint = {});
  // Joins what join() joins.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // What the shell gives the App once it exists: emit sends a named event
  // with one JSON value to the page, quit ends the shell.
  void set_shell(std::function<void(std::string_view name, std::string_view data_json)> emit,
                 std::function<void()> quit);
  // "tarvo:storage" with no data: local data changed behind the page's back.
  void notify() const;
  void emit(std::string_view name, std::string_view data_json) const;
  void quit() const;

  Result<std::vector<local::Entry>> List(std::string_view store) const;
  // Null when there is no such record.
  Result<std::optional<local::Entry>> Get(std::string_view store, std::string_view key) const;
  Result<local::Snapshot> Snapshot() const;
  Result<bool> Write(const std::vector<local::Mutation>& mutations, std::optional<int64_t> base) const;
  Status Clear() const;
  std::string AppVersion() const { return std::string(kAppVersion); }
  const desktop::AgentEndpoint& AgentEndpoint() const { return endpoint_; }

  // The updater, configured from the environment until replaced.
  void set_updater(std::unique_ptr<Updater> updater) { updater_ = std::move(updater); }
  Result<UpdateInfo> CheckUpdate() const { return updater_->CheckUpdate(); }
  // Emits "tarvo:update-progress" as it goes; quits once the update is in.
  Status ApplyUpdate() const;

  // Accounts, devices and synchronisation. Sign-in, logout and a pass
  // that changed local data call notify.
  Result<local::SyncStatus> SyncStatus() const { return store_.SyncStatus(ctx_); }
  // Signals writes on success, so the new connection is synchronised soon.
  Status Enroll(std::string_view origin, std::string_view device_name, std::string_view code) const;
  Status RequestCode(std::string_view origin, std::string_view email) const {
    return store_.RequestCode(ctx_, origin, email);
  }
  // SignIn with "verify" and no password.
  Status Login(std::string_view origin, std::string_view email, std::string_view code,
               std::string_view device_name) const;
  // Starts one synchronisation of its own on success, without waiting for it.
  Status SignIn(std::string_view origin, std::string_view email, std::string_view code,
                std::string_view device_name, std::string_view method, std::string_view password) const;
  // Synchronises a last time (a failure is only logged), then disconnects.
  Status Logout() const;
  std::string DeviceName() const { return local::DeviceName(); }
  Result<syncproto::Pairing> Pairing() const { return store_.Pairing(ctx_); }
  Result<syncproto::DeviceList> Devices() const { return store_.Devices(ctx_); }
  Status RemoveDevice(std::string_view device_id) const { return store_.Remove(ctx_, device_id); }
  Status Sync() const;

  // The background synchroniser: once at start (after pairing itself in test
  // mode), every period, and quiet after the last write signal; returns when
  // the application context ends.
  void background() const;
  void set_sync_schedule(SyncSchedule schedule) { schedule_ = std::move(schedule); }
  // Waits for the synchronisations started after sign-in. Called at shutdown
  // after the context is cancelled, before the store closes.
  void join();

  // Registers every bound method of the App, the engine's rules included.
  void bind(Methods& methods) const;

 private:
  local::Store& store_;
  Context ctx_;
  std::shared_ptr<Signal> writes_;
  desktop::AgentEndpoint endpoint_;
  std::function<void(std::string_view, std::string_view)> emit_;
  std::function<void()> quit_;
  SyncSchedule schedule_;
  // The synchronisations started after sign-in, each joined at shutdown.
  mutable absl::Mutex tasks_mu_;
  mutable std::vector<std::future<void>> sign_in_syncs_ ABSL_GUARDED_BY(tasks_mu_);
  // Last: its quit task may still call quit_ until it is destroyed.
  std::unique_ptr<Updater> updater_;
};

// The engine's rules as bound methods (Solve, ApplyPatch, …): the same JSON
// in and out as the engine tool's commands.
void BindEngineRules(Methods& methods);

}  // namespace tarvo::desktop
