// The yardstick of the window benches: a bare WebKitGTK window with the shell's rendering
// settings, loading a page that sends one script message. It prints the monotonic time at which
// that message is answered ("answered <seconds>") and keeps running until killed.
//
//   window_probe [--client-settings] [--hidden] [PAGE.html]
//
// --client-settings starts the web view's processes with the client's own settings (the same
// code sets them); --hidden hides the window once the page has called, as the tray hides the
// client's. PAGE.html is shown in place of the one-line page; it must send the message itself
// (window.webkit.messageHandlers.probe.postMessage).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>
#include <string_view>

#include "shell/web_processes.hpp"

namespace {

constexpr const char* kPage =
    "<!doctype html><script>window.webkit.messageHandlers.probe.postMessage('ping')</script>";

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer window) {
    JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "pong");
    webkit_script_message_reply_return_value(reply, answer);
    g_object_unref(answer);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("answered %ld.%09ld\n", static_cast<long>(now.tv_sec), now.tv_nsec);
    std::fflush(stdout);
    if (window != nullptr) {
        gtk_widget_hide(GTK_WIDGET(window));
    }
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    bool client_settings = false;
    bool hidden = false;
    const char* page_file = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--client-settings") {
            client_settings = true;
        } else if (arg == "--hidden") {
            hidden = true;
        } else {
            page_file = argv[i];
        }
    }
    if (client_settings) {
        (void)zilvo::shell::prepare_web_processes();
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    gchar* page = nullptr;
    if (page_file != nullptr && !g_file_get_contents(page_file, &page, nullptr, nullptr)) {
        std::fprintf(stderr, "cannot read %s\n", page_file);
        return 1;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::probe", G_CALLBACK(on_message),
                     hidden ? window : nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "probe",
                                                                           nullptr);
    // As the shell: software rendering, no developer extras.
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                              "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page != nullptr ? page : kPage,
                              "probe://localhost/");
    g_free(page);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
