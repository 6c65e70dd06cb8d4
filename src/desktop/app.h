// The application object whose methods the page calls by "main.App." + name.
#pragma once

#include <functional>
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

// Safe for concurrent use once the shell is set: every method forwards to
// the store, which takes turns, or to the engine.
class App {
 public:
  // The store outlives the App; ctx is the application context, parent of
  // every store call made for the page; writes is signalled after every
  // applied non-empty Write; endpoint is the chat's loopback address.
  App(local::Store& store, Context ctx, std::shared_ptr<Signal> writes, AgentEndpoint endpoint = {});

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

  // Registers every bound method of the App, the engine's rules included.
  void bind(Methods& methods) const;

 private:
  local::Store& store_;
  Context ctx_;
  std::shared_ptr<Signal> writes_;
  desktop::AgentEndpoint endpoint_;
  std::function<void(std::string_view, std::string_view)> emit_;
  std::function<void()> quit_;
  // Last: its quit task may still call quit_ until it is destroyed.
  std::unique_ptr<Updater> updater_;
};

// The engine's rules as bound methods (Solve, ApplyPatch, …): the same JSON
// in and out as the engine tool's commands.
void BindEngineRules(Methods& methods);

}  // namespace tarvo::desktop
