// The floor the desktop window is measured against: the least a GTK 4 +
// WebKitGTK program can do to show a page and hear from it. One window of the
// app's size and renderer, one static page that posts one script message.
//
//   tarvo-floor                  the static page
//   tarvo-floor URL SCRIPT       the page at URL, with the file SCRIPT run in
//                                it at document start (a probe; it posts
//                                its findings to the "floor" handler)
//
// Each message the page posts to window.webkit.messageHandlers.floor is
// printed as "floor_message <unix ms> <text>". Runs until SIGTERM or the
// window closes.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>

#include "desktop/window/renderer.h"

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>floor</title></head>"
    "<body style='background:#000;color:#fff'><p>floor</p>"
    "<script>window.webkit.messageHandlers.floor.postMessage('ready')</script></body></html>";

const char* g_url = nullptr;
char* g_script = nullptr;

void OnMessage(WebKitUserContentManager*, JSCValue* message, gpointer) {
  char* text = jsc_value_to_string(message);
  std::printf("floor_message %lld %s\n", static_cast<long long>(g_get_real_time() / 1000), text);
  std::fflush(stdout);
  g_free(text);
}

void Activate(GtkApplication* app, gpointer) {
  tarvo::desktop::ChooseRenderer(gdk_display_get_default());
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window, "floor");
  gtk_window_set_default_size(window, 1400, 900);
  gtk_window_set_decorated(window, FALSE);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  const GdkRGBA black{0, 0, 0, 1};
  webkit_web_view_set_background_color(view, &black);
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(ucm, "script-message-received::floor", G_CALLBACK(OnMessage), nullptr);
  webkit_user_content_manager_register_script_message_handler(ucm, "floor", nullptr);
  if (g_script != nullptr) {
    WebKitUserScript* script =
        webkit_user_script_new(g_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
  gtk_window_set_child(window, GTK_WIDGET(view));
  if (g_url != nullptr)
    webkit_web_view_load_uri(view, g_url);
  else
    webkit_web_view_load_html(view, kPage, "http://127.0.0.1/");
  gtk_window_present(window);
}

gboolean Quit(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) {
    g_url = argv[1];
    GError* err = nullptr;
    if (!g_file_get_contents(argv[2], &g_script, nullptr, &err)) {
      std::fprintf(stderr, "tarvo-floor: %s\n", err->message);
      return 2;
    }
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: tarvo-floor [URL SCRIPT]\n");
    return 2;
  }
  GtkApplication* app = gtk_application_new("dev.tarvo.Floor", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(Activate), nullptr);
  g_unix_signal_add(SIGTERM, Quit, app);
  g_unix_signal_add(SIGINT, Quit, app);
  const int status = g_application_run(G_APPLICATION(app), 0, nullptr);
  g_object_unref(app);
  return status;
}
