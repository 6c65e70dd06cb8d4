// The desktop window: one frameless GTK 4 window holding a WebKitGTK web
// view that shows the page from the shell server. Window operations come
// from the page through the script message handler "tarvoWindow".
//
// Built as the module tarvo-window.so; its only exported symbol is the
// factory declared in desktop/shell.h.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <webkit/webkit.h>

#include <cerrno>
#include <string>

#include "base/allocator.h"
#include "base/log.h"
#include "desktop/shell.h"
#include "desktop/shell_server.h"
#include "desktop/shutdown_signals.h"
#include "desktop/window/renderer.h"

namespace tarvo::desktop {
namespace {

constexpr const char* kAppId = "dev.tarvo.Desktop";
constexpr const char* kMessageHandler = "tarvoWindow";
// Where the icon goes below a folder on the icon theme's search path.
const std::string kIconPath = std::string("/hicolor/256x256/apps/") + kAppId + ".png";

bool ValidPort(const std::string& s) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  const int p = std::stoi(s);
  return p > 0 && p < 65536;
}

// The session bus, which single-instance mode needs; without one every copy
// runs on its own.
bool HaveSessionBus() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    g_clear_error(&err);
    return false;
  }
  g_object_unref(bus);
  return true;
}

class WindowShell : public Shell {
 public:
  explicit WindowShell(ShellOptions options) : options_(std::move(options)), signals_(options_.catch_usr1) {}

  ~WindowShell() override {
    if (app_ != nullptr) g_object_unref(app_);
    if (icon_dir_ != nullptr) {
      std::string path = std::string(icon_dir_) + kIconPath;
      g_remove(path.c_str());
      // The folders of the theme's layout, innermost first.
      for (size_t cut; (cut = path.rfind('/')) > std::string(icon_dir_).size();) {
        path.resize(cut);
        g_rmdir(path.c_str());
      }
      g_rmdir(icon_dir_);
      g_free(icon_dir_);
    }
  }

  // Registering the application id on the session bus tells whether a
  // first copy runs; if so it gets this start as an activation.
  Result<bool> claim() override {
    g_set_application_name("Tarvo");
    const bool unique = options_.single_instance && HaveSessionBus();
    app_ = gtk_application_new(kAppId, unique ? G_APPLICATION_DEFAULT_FLAGS : G_APPLICATION_NON_UNIQUE);
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &err)) {
      std::string text = err ? err->message : "unknown error";
      g_clear_error(&err);
      return Fail("register the application: " + text);
    }
    if (!g_application_get_is_remote(G_APPLICATION(app_))) return true;
    g_application_activate(G_APPLICATION(app_));
    return false;
  }

  Status run(const ShellServer& server, std::function<void()> on_usr1) override {
    server_ = &server;
    on_usr1_ = std::move(on_usr1);
    // The inspector listens on loopback only; it must be configured before
    // the web view starts its processes.
    if (!options_.debug_port.empty()) {
      if (ValidPort(options_.debug_port))
        g_setenv("WEBKIT_INSPECTOR_HTTP_SERVER", ("127.0.0.1:" + options_.debug_port).c_str(), TRUE);
      else
        log::Warn("webview_debug_port", {{"error", "not a port number: " + options_.debug_port}});
    }
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                       static_cast<WindowShell*>(self)->activate();
                     }),
                     this);
    const guint watch = g_unix_fd_add(signals_.fd(), G_IO_IN, &WindowShell::on_signal, this);
    const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
    g_source_remove(watch);
    if (last_press_ != nullptr) gdk_event_unref(last_press_);
    last_press_ = nullptr;
    window_ = nullptr;
    server_ = nullptr;
    if (status != 0) return Fail("window event loop ended with status " + std::to_string(status));
    return {};
  }

  // Handled on the UI thread, where the signal pipe is watched.
  void quit() override { signals_.quit(); }

 private:
  static gboolean on_signal(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<WindowShell*>(data);
    const int signo = self->signals_.take();
    if (signo == SIGUSR1) {
      if (self->on_usr1_) self->on_usr1_();
    } else {
      g_application_quit(G_APPLICATION(self->app_));
    }
    return G_SOURCE_CONTINUE;
  }

  // First start: the window. A later start handed over by a second copy:
  // bring the window back to the user.
  void activate() {
    if (window_ != nullptr) {
      gtk_window_unminimize(window_);
      gtk_window_present(window_);
      return;
    }
    const char* renderer = ChooseRenderer(gdk_display_get_default());
    if (*renderer != '\0') log::Info("window_renderer", {{"renderer", renderer}});
    window_ = GTK_WINDOW(gtk_application_window_new(app_));
    gtk_window_set_title(window_, "Tarvo");
    gtk_window_set_default_size(window_, 1400, 900);
    gtk_widget_set_size_request(GTK_WIDGET(window_), 960, 620);
    gtk_window_set_decorated(window_, FALSE);
    set_icon();

    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    // The page only ever talks to the loopback server.
    webkit_network_session_set_proxy_settings(webkit_web_view_get_network_session(view),
                                              WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    const GdkRGBA black{0, 0, 0, 1};
    webkit_web_view_set_background_color(view, &black);
    if (!options_.debug_port.empty())
      webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);

    WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(ucm, (std::string("script-message-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, gpointer self) {
                       static_cast<WindowShell*>(self)->on_message(message);
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler(ucm, kMessageHandler, nullptr);

    // A window move must start from the real button press, so every press is
    // kept (and let through to the page) until its release.
    GtkEventController* presses = gtk_event_controller_legacy_new();
    gtk_event_controller_set_propagation_phase(presses, GTK_PHASE_CAPTURE);
    g_signal_connect(presses, "event", G_CALLBACK(+[](GtkEventControllerLegacy*, GdkEvent* ev, gpointer self) {
                       static_cast<WindowShell*>(self)->on_event(ev);
                       return gboolean(FALSE);
                     }),
                     this);
    gtk_widget_add_controller(GTK_WIDGET(window_), presses);

    // Start-up allocates more in passing (the software GL stack's shader
    // builds among it) than the allocator keeps for reuse; once the page is
    // up, that is handed back.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       auto* shell = static_cast<WindowShell*>(self);
                       if (event != WEBKIT_LOAD_FINISHED || shell->page_loaded_) return;
                       shell->page_loaded_ = true;
                       g_timeout_add_seconds(1, +[](gpointer) {
                         ReleaseFreedMemory();
                         return gboolean(G_SOURCE_REMOVE);
                       }, nullptr);
                     }),
                     this);
    gtk_window_set_child(window_, GTK_WIDGET(view));
    webkit_web_view_load_uri(view, server_->page_url().c_str());
    gtk_window_present(window_);
  }

  void on_event(GdkEvent* ev) {
    const GdkEventType type = gdk_event_get_event_type(ev);
    if (type != GDK_BUTTON_PRESS && type != GDK_BUTTON_RELEASE) return;
    if (last_press_ != nullptr) gdk_event_unref(last_press_);
    last_press_ = type == GDK_BUTTON_PRESS ? gdk_event_ref(ev) : nullptr;
  }

  void on_message(JSCValue* message) {
    if (!jsc_value_is_object(message)) return;
    JSCValue* op_value = jsc_value_object_get_property(message, "op");
    char* op_text = jsc_value_is_string(op_value) ? jsc_value_to_string(op_value) : nullptr;
    const std::string op = op_text ? op_text : "";
    g_free(op_text);
    g_object_unref(op_value);

    if (op == "minimise") {
      gtk_window_minimize(window_);
    } else if (op == "toggleMaximise") {
      if (gtk_window_is_maximized(window_))
        gtk_window_unmaximize(window_);
      else
        gtk_window_maximize(window_);
    } else if (op == "close") {
      gtk_window_close(window_);
    } else if (op == "drag") {
      begin_move();
    }
  }

  void begin_move() {
    if (last_press_ == nullptr || gdk_button_event_get_button(last_press_) != GDK_BUTTON_PRIMARY) return;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_));
    if (surface == nullptr || !GDK_IS_TOPLEVEL(surface)) return;
    double x = 0, y = 0;
    gdk_event_get_position(last_press_, &x, &y);
    gdk_toplevel_begin_move(GDK_TOPLEVEL(surface), gdk_event_get_device(last_press_),
                            static_cast<int>(gdk_button_event_get_button(last_press_)), x, y,
                            gdk_event_get_time(last_press_));
  }

  // GTK 4 takes window icons from the icon theme only: the page's icon.png is
  // put where the theme finds it under the application id (the fallback
  // theme's layout, in a private folder added to the search path).
  void set_icon() {
    if (options_.assets == nullptr) return;
    const Asset* icon = options_.assets->find("/icon.png");
    if (icon == nullptr) return;
    GError* err = nullptr;
    icon_dir_ = g_dir_make_tmp("tarvo-icon-XXXXXX", &err);
    if (icon_dir_ == nullptr) {
      log::Warn("window_icon", {{"error", std::string(err->message)}});
      g_clear_error(&err);
      return;
    }
    const std::string path = std::string(icon_dir_) + kIconPath;
    if (g_mkdir_with_parents(path.substr(0, path.rfind('/')).c_str(), 0700) != 0) {
      log::Warn("window_icon", {{"error", "mkdir " + path + ": " + g_strerror(errno)}});
      return;
    }
    if (!g_file_set_contents(path.c_str(), icon->data.data(), static_cast<gssize>(icon->data.size()), &err)) {
      log::Warn("window_icon", {{"error", std::string(err->message)}});
      g_clear_error(&err);
      return;
    }
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(gtk_widget_get_display(GTK_WIDGET(window_)));
    gtk_icon_theme_add_search_path(theme, icon_dir_);
    gtk_window_set_icon_name(window_, kAppId);
  }

  ShellOptions options_;
  ShutdownSignals signals_;
  const ShellServer* server_ = nullptr;  // while run() runs
  std::function<void()> on_usr1_;
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  GdkEvent* last_press_ = nullptr;
  bool page_loaded_ = false;
  char* icon_dir_ = nullptr;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) Shell* tarvo_new_window_shell(ShellOptions* options) {
  return new WindowShell(std::move(*options));
}

}  // namespace tarvo::desktop
