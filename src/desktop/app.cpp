/*
 * App is the page's entry point into local data. Each method forwards to the store with the
 * application context, and bind exposes the methods to the page by name. A successful non-empty
 * Write signals the shared writes signal. The emit and quit callbacks do nothing until set_shell
 * provides them. The updater reports progress to the page through emit and ends the shell through
 * quit.
 */
#include "desktop/app.h"

namespace tarvo::desktop {

App::App(local::Store& store, Context ctx, std::shared_ptr<Signal> writes, desktop::AgentEndpoint endpoint)
    : store_(store),
      ctx_(std::move(ctx)),
      writes_(std::move(writes)),
      endpoint_(std::move(endpoint)),
      updater_(std::make_unique<Updater>(UpdaterOptionsFromEnv(kAppVersion, ctx_))) {}

void App::set_shell(std::function<void(std::string_view, std::string_view)> emit, std::function<void()> quit) {
  emit_ = std::move(emit);
  quit_ = std::move(quit);
}

// The event's data is the JSON literal null.
void App::notify() const { emit("tarvo:storage", "null"); }

void App::emit(std::string_view name, std::string_view data_json) const {
  // Before set_shell, emit and quit silently do nothing.
  if (emit_) emit_(name, data_json);
}

void App::quit() const {
  if (quit_) quit_();
}

Result<std::vector<local::Entry>> App::List(std::string_view store) const { return store_.List(ctx_, store); }

Result<std::optional<local::Entry>> App::Get(std::string_view store, std::string_view key) const {
  std::optional<std::string> value = TARVO_TRY(store_.Get(ctx_, store, key));
  // A missing key gives an empty optional rather than an error.
  if (!value) return std::optional<local::Entry>();
  // The stored text goes into the entry as jsjson::Raw, keyed by the requested key.
  return local::Entry{std::string(key), jsjson::Raw{std::move(*value)}};
}

Result<local::Snapshot> App::Snapshot() const { return store_.Snapshot(ctx_); }

Result<bool> App::Write(const std::vector<local::Mutation>& mutations, std::optional<int64_t> base) const {
  auto applied = store_.Write(ctx_, mutations, base);
  // The signal fires only when the store reports the write as applied and there was at least one
  // mutation; an error or false leaves it alone.
  if (applied && *applied && !mutations.empty()) writes_->notify();
  return applied;
}

Status App::Clear() const { return store_.Clear(ctx_); }

Status App::ApplyUpdate() const {
  return updater_->ApplyUpdate(
      [this](const UpdateProgress& p) {
        // A progress value that fails to marshal is skipped, and the update carries on.
        if (auto json = jsjson::Marshal(p)) emit(kUpdateProgressEvent, *json);
      },
      [this] { quit(); });
}

// Each lambda takes owned strings decoded from the page's arguments; the members read them as
// views only during the call.
void App::bind(Methods& m) const {
  m.add("List", Bind([this](std::string store) { return List(store); }));
  m.add("Get", Bind([this](std::string store, std::string key) { return Get(store, key); }));
  m.add("Snapshot", Bind([this]() { return Snapshot(); }));
  m.add("Write", Bind([this](std::vector<local::Mutation> mutations, std::optional<int64_t> base) {
          return Write(mutations, base);
        }));
  m.add("Clear", Bind([this]() { return Clear(); }));
  // These members return plain values, so the lambdas wrap them in a Result like the other bound
  // methods.
  m.add("AppVersion", Bind([this]() -> Result<std::string> { return AppVersion(); }));
  m.add("AgentEndpoint", Bind([this]() -> Result<desktop::AgentEndpoint> { return AgentEndpoint(); }));
  m.add("SyncStatus", Bind([this]() { return SyncStatus(); }));
  m.add("Enroll", Bind([this](std::string origin, std::string device_name, std::string code) {
          return Enroll(origin, device_name, code);
        }));
  m.add("RequestCode",
        Bind([this](std::string origin, std::string email) { return RequestCode(origin, email); }));
  m.add("Login", Bind([this](std::string origin, std::string email, std::string code, std::string device_name) {
          return Login(origin, email, code, device_name);
        }));
  m.add("SignIn", Bind([this](std::string origin, std::string email, std::string code, std::string device_name,
                              std::string method, std::string password) {
          return SignIn(origin, email, code, device_name, method, password);
        }));
  m.add("Logout", Bind([this]() { return Logout(); }));
  m.add("DeviceName", Bind([this]() -> Result<std::string> { return DeviceName(); }));
  m.add("Pairing", Bind([this]() { return Pairing(); }));
  m.add("Devices", Bind([this]() { return Devices(); }));
  m.add("RemoveDevice", Bind([this](std::string device_id) { return RemoveDevice(device_id); }));
  m.add("Sync", Bind([this]() { return Sync(); }));
  m.add("CheckUpdate", Bind([this]() { return CheckUpdate(); }));
  m.add("ApplyUpdate", Bind([this]() { return ApplyUpdate(); }));
  // The engine's rules are registered on the same Methods after the App's own names.
  BindEngineRules(m);
}

}  // namespace tarvo::desktop
