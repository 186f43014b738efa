// The baselines of the start-up benchmark: the least a WebKitGTK program does to show a page.
// One window, one web view, the splash page's markup with the same probe script as the test
// build's splash window, and the same extra certificate so that the probe can report. With
// SECOND_URI, also what the application's hidden main window costs: a second window, never
// shown, whose web view loads that address.
//   minimal_webview SPLASH_HTML PROBE_JS CERT_PEM BASE_URI [SECOND_URI]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

static std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: minimal_webview SPLASH_HTML PROBE_JS CERT_PEM BASE_URI [SECOND_URI]\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  if (GTlsCertificate* cert = g_tls_certificate_new_from_file(argv[3], nullptr)) {
    webkit_web_context_allow_tls_certificate_for_host(context, cert, "localhost");
    g_object_unref(cert);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string probe = read_file(argv[2]);
  WebKitUserScript* script = webkit_user_script_new(probe.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), read_file(argv[1]).c_str(), argv[4]);
  gtk_widget_show_all(window);
  if (argc == 6) {
    GtkWidget* second_view = webkit_web_view_new();
    GtkWidget* second = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(second), 1440, 900);
    gtk_container_add(GTK_CONTAINER(second), second_view);
    gtk_widget_show(second_view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(second_view), argv[5]);
  }
  gtk_main();
  return 0;
}
