#include "desktop/startup.h"

#include <signal.h>

#include "base/log.h"
#include "base/signal.h"
#include "desktop/app.h"
#include "desktop/log_file.h"
#include "desktop/methods.h"
#include "desktop/shell_server.h"
#include "local/database.h"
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

  auto dir = PrepareDataDir(options.env);
  if (!dir) return Fatal("data_dir", dir.error());

  std::unique_ptr<LogFile> log_file = LogFile::Open(*dir);
  log::Info("tarvo_desktop_start", {{"version", kAppVersion}, {"data_dir", *dir}});

  auto db = local::Database::Open(*dir + "/tarvo.db");
  if (!db) return Fatal("open_store", db.error());
  auto store = local::Store::New(*db);
  if (!store) return Fatal("open_store", store.error());

  auto [ctx, cancel] = Context::WithCancel(Context::Background());

  auto writes = std::make_shared<Signal>();
  App app(**store, ctx, writes);
  Methods methods;
  app.bind(methods);

  const Assets page = std::move(options.assets);
  if (!page.has("index.html")) return Fatal("embedded_page", Error("the page's index.html is not built in"));
  auto server = ShellServer::Start(page, methods);
  if (!server) return Fatal("shell_server", server.error());
  log::Info("shell_server", {{"origin", (*server)->origin()}});

  ShellOptions shell_options;
  shell_options.server = server->get();
  shell_options.assets = &page;
  shell_options.single_instance = options.single_instance && options.env.data_dir.empty();
  shell_options.debug_port = options.debug_port;
  if (options.notify_on_usr1) shell_options.on_usr1 = [&app] { app.notify(); };
  std::unique_ptr<Shell> shell = options.shell(std::move(shell_options));
  app.set_shell([s = server->get()](std::string_view name, std::string_view data) { s->emit(name, data); },
                [s = shell.get()] { s->quit(); });

  Status ran = shell->run();

  log::Info("shutdown", {{"step", "shell"}});
  (*server)->stop();
  shell.reset();
  log::Info("shutdown", {{"step", "context"}});
  cancel();
  log::Info("shutdown", {{"step", "store"}});
  (*store)->Close();
  if (!ran) return Fatal("event_loop", ran.error());
  log::Info("shutdown", {{"step", "log"}});
  log_file->close();
  return 0;
}

}  // namespace tarvo::desktop
