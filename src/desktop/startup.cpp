#include "desktop/startup.h"

#include <signal.h>

#include <thread>

#include "base/log.h"
#include "base/signal.h"
#include "desktop/agent_server.h"
#include "desktop/app.h"
#include "desktop/data_dir_lock.h"
#include "desktop/log_file.h"
#include "desktop/methods.h"
#include "desktop/model_service.h"
#include "desktop/remote_chat.h"
#include "desktop/shell_server.h"
#include "desktop/updater.h"
#include "local/database.h"
#include "local/journal.h"
#include "local/store.h"

namespace tarvo::desktop {
namespace {

int Fatal(std::string_view event, const Error& err) {
  log::Error(event, {{"error", err}});
  return 1;
}

}  // namespace

int RunDesktop(StartOptions options) {
  // A page that goes away mid-answer must not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  // A second copy hands over to the first before it touches anything.
  const Assets page = std::move(options.assets);
  ShellOptions shell_options;
  shell_options.assets = &page;
  shell_options.single_instance = options.single_instance && options.env.data_dir.empty();
  shell_options.debug_port = options.debug_port;
  shell_options.catch_usr1 = options.notify_on_usr1;
  std::unique_ptr<Shell> shell = options.shell(std::move(shell_options));
  auto first = shell->claim();
  if (!first) return Fatal("single_instance", first.error());
  if (!*first) {
    log::Info("handed_over", {});
    return 0;
  }
  // After the hand-over check: a second copy must not delete the files of
  // an update the first is installing.
  if (auto exe = ExecutablePath()) cleanupOldExecutable(*exe);

  auto dir = PrepareDataDir(options.env);
  if (!dir) return Fatal("data_dir", dir.error());
  // Two copies on one database would each close the other's runs and write
  // into one log.
  auto lock = DataDirLock::Take(*dir);
  if (!lock) return Fatal("data_dir", lock.error());

  std::unique_ptr<LogFile> log_file = LogFile::Open(*dir);
  log::Info("tarvo_desktop_start", {{"version", kAppVersion}, {"data_dir", *dir}});

  auto db = local::Database::Open(*dir + "/tarvo.db");
  if (!db) return Fatal("open_store", db.error());
  auto store = local::Store::New(*db);
  if (!store) return Fatal("open_store", store.error());

  ModelService model(std::make_shared<local::Journal>((*store)->database()),
                     [](const Context& c, const agent::Emit& emit, const agent::Chat& chat, agent::ChatInput& in) {
                       return chat.run(c, emit, in);
                     });
  if (auto configured = model.configure(agent::ProcessEnv); !configured)
    log::Error("model_config", {{"error", configured.error()}});

  auto [ctx, cancel] = Context::WithCancel(Context::Background());

  const std::string ai_origin = options.ai_origin.empty() ? std::string(kDefaultAIOrigin) : options.ai_origin;
  auto remote = RemoteChat::New(ai_origin, [s = store->get(), ctx, ai_origin] { return s->AuthToken(ctx, ai_origin); });
  if (!remote) return Fatal("ai_origin", remote.error());
  auto agent = AgentServer::Start(ctx, ChatRouter{.local_ready = [&model] { return model.local(); },
                                                  .local = &model,
                                                  .remote = remote->get()});
  if (!agent) return Fatal("agent_server", agent.error());
  log::Info("agent_server", {{"url", (*agent)->endpoint().url}});

  auto writes = std::make_shared<Signal>();
  App app(**store, ctx, writes, (*agent)->endpoint());
  app.set_sync_schedule(SyncScheduleFromEnv(options.env.data_dir));
  Methods methods;
  app.bind(methods);

  if (!page.has("index.html")) return Fatal("embedded_page", Error("the page's index.html is not built in"));
  auto server = ShellServer::Start(page, methods);
  if (!server) return Fatal("shell_server", server.error());
  log::Info("shell_server", {{"origin", (*server)->origin()}});

  app.set_shell([s = server->get()](std::string_view name, std::string_view data) { s->emit(name, data); },
                [s = shell.get()] { s->quit(); });

  std::thread synchroniser([&app] { app.background(); });

  Status ran = shell->run(**server, [&app] { app.notify(); });

  // The chat first, then everything made on the page's behalf is aborted,
  // and only then the page's own server and the store go.
  log::Info("shutdown", {{"step", "agent"}});
  (*agent)->stop();
  log::Info("shutdown", {{"step", "context"}});
  cancel();
  synchroniser.join();
  log::Info("shutdown", {{"step", "runs"}});
  model.stop();
  log::Info("shutdown", {{"step", "shell"}});
  (*server)->stop();
  shell.reset();
  // No bound call can start another after-sign-in synchronisation now.
  app.join();
  log::Info("shutdown", {{"step", "store"}});
  (*store)->Close();
  if (!ran) return Fatal("event_loop", ran.error());
  log::Info("shutdown", {{"step", "log"}});
  log_file->close();
  return 0;
}

}  // namespace tarvo::desktop
