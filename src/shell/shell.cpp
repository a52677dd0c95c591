#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bridge.hpp"
#include "app/navigation.hpp"
#include "app/permissions.hpp"
#include "shell/tray.hpp"
#include "storage/data_dir.hpp"
#include "support/runtime.hpp"

namespace zilvo::shell {

namespace {

// Everything the callbacks of the one window need; lives until the process ends.
struct Shell {
    app_config::AppContext context;
    dispatcher::Dispatcher commands;
    events::AppHandle app;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    std::string label;
    std::uint64_t next_listener = 1;
    Hooks hooks;
};

Shell* g_shell = nullptr;
std::atomic<bool> g_loop_running{false};

// Runs `work` on the main loop; safe from any thread.
void on_main_thread(std::function<void()> work) {
    auto* task = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runtime snapshots come about once a second while connected and only a shown window displays
// them. While the window is off screen only the latest is kept, without waking the main loop or
// the page, and it is handed over as the window comes back.
struct Snapshot {
    std::uint64_t number;  // in the order of emission
    std::string script;
};

struct HeldSnapshots {
    std::mutex lock;
    bool window_off_screen = true;  // until the window is first shown
    std::uint64_t emitted = 0;
    std::optional<Snapshot> latest;  // the newest snapshot held back
};

HeldSnapshots g_held;
std::uint64_t g_delivered = 0;  // main thread: the newest snapshot the page was given

bool is_runtime_snapshot(std::string_view payload) {
    return payload.starts_with(R"({"type":"runtime.snapshot")");
}

void evaluate_in_page(const std::string& script) {
    if (g_shell && g_shell->view) {
        webkit_web_view_evaluate_javascript(g_shell->view, script.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

// A snapshot older than one the page already has (one queued before the window was hidden,
// once the held one was handed over) is dropped.
void deliver_snapshot(const Snapshot& snapshot) {
    if (snapshot.number <= g_delivered) {
        return;
    }
    g_delivered = snapshot.number;
    evaluate_in_page(snapshot.script);
}

// From any thread: the event goes to the page, or is kept while the window is off screen.
void emit_to_page(std::string_view name, const std::string& payload) {
    std::string script = bridge::emit_script(name, payload);
    if (!is_runtime_snapshot(payload)) {
        on_main_thread([script = std::move(script)] { evaluate_in_page(script); });
        return;
    }
    Snapshot snapshot;
    {
        std::lock_guard guard(g_held.lock);
        snapshot = Snapshot{++g_held.emitted, std::move(script)};
        if (g_held.window_off_screen) {
            g_held.latest = std::move(snapshot);
            return;
        }
    }
    on_main_thread([snapshot = std::move(snapshot)] { deliver_snapshot(snapshot); });
}

// On the main thread, whenever the window may have been shown, hidden, iconified or restored.
void window_presence_changed(GtkWidget* widget) {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    const bool iconified =
        gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    const bool off_screen = !gtk_widget_get_mapped(widget) || iconified;
    std::optional<Snapshot> release;
    {
        std::lock_guard guard(g_held.lock);
        g_held.window_off_screen = off_screen;
        if (!off_screen) {
            release = std::move(g_held.latest);
            g_held.latest.reset();
        }
    }
    if (release) {
        deliver_snapshot(*release);
    }
}

// --- the embedded page -------------------------------------------------------------------

void finish_with_error(WebKitURISchemeRequest* request, const char* text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto url = url::Url::parse(uri ? uri : "");
    if (!url || !navigation::is_local_webview_navigation(*url)) {
        finish_with_error(request, "not found");
        return;
    }
    auto response = assets::serve(*g_shell->context.assets, url->pathname(),
                                  g_shell->context.config.production_policy);
    if (!response) {
        finish_with_error(request, "not found");
        return;
    }
    auto* body = new std::string(std::move(response->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(answer, 200, nullptr);
    // Once custom headers are set, the content type must be among them.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response->headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// --- the page bridge ---------------------------------------------------------------------

// Replies are made in the page's own JavaScript context, which outlives every pending call.
void send_reply(JSCContext* js, WebKitScriptMessageReply* reply, const std::string& text) {
    JSCValue* value = jsc_value_new_string(js, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
#ifdef ZILVO_BENCH_STARTUP
    // Only the start-up bench's build: when the page's first call is answered.
    static bool answered = false;
    if (!answered) {
        answered = true;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("answered %ld.%09ld\n", static_cast<long>(now.tv_sec), now.tv_nsec);
        std::fflush(stdout);
    }
#endif
}

struct PendingReply {
    JSCContext* js;
    WebKitScriptMessageReply* reply;
    std::size_t bytes;  // of the message, counted in flight until it is answered
    bridge::InFlight::Lane lane;
};

// The page's messages taken and not answered yet.
bridge::InFlight g_in_flight;

// The resolver of one message: replies once, on the main thread.
dispatcher::Resolver make_resolver(JSCContext* js, WebKitScriptMessageReply* reply,
                                   std::size_t bytes, bridge::InFlight::Lane lane) {
    auto* pending = new PendingReply{JSC_CONTEXT(g_object_ref(js)),
                                     webkit_script_message_reply_ref(reply), bytes, lane};
    auto holder = std::shared_ptr<PendingReply>(pending, [](PendingReply* p) {
        on_main_thread([p] {
            webkit_script_message_reply_unref(p->reply);
            g_object_unref(p->js);
            g_in_flight.release(p->bytes, p->lane);
            delete p;
        });
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    return [holder, done](dispatcher::Reply result) {
        if (done->exchange(true)) {
            return;
        }
        std::string text = result ? bridge::ok_reply(*result) : bridge::error_reply(result.error());
        on_main_thread(
            [holder, text = std::move(text)] { send_reply(holder->js, holder->reply, text); });
    };
}

std::optional<double> number_arg(const nlohmann::ordered_json& args, const char* name) {
    auto it = args.find(name);
    if (it == args.end() || !it->is_number()) {
        return std::nullopt;
    }
    return it->get<double>();
}

// One operation on the calling window; the error is the page's rejection text.
std::expected<void, std::string> window_operation(const bridge::WindowOp& message) {
    GtkWindow* window = g_shell->window;
    const auto& op = message.op;
    if (op == "center") {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
        GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
        if (monitor == nullptr) {
            gtk_window_set_position(window, GTK_WIN_POS_CENTER);
            return {};
        }
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        int width = 0, height = 0;
        gtk_window_get_size(window, &width, &height);
        gtk_window_move(window, area.x + (area.width - width) / 2,
                        area.y + (area.height - height) / 2);
    } else if (op == "hide") {
        tray::hide_main_window(window);
    } else if (op == "minimize") {
        gtk_window_iconify(window);
    } else if (op == "set_background_color") {
        auto r = number_arg(message.args, "r");
        auto g = number_arg(message.args, "g");
        auto b = number_arg(message.args, "b");
        auto in_range = [](std::optional<double> v) { return v && *v >= 0 && *v <= 255; };
        if (!in_range(r) || !in_range(g) || !in_range(b)) {
            return std::unexpected(std::string("invalid_arguments"));
        }
        GdkRGBA color{*r / 255.0, *g / 255.0, *b / 255.0, 1.0};
        webkit_web_view_set_background_color(g_shell->view, &color);
    } else if (op == "set_focus") {
        gtk_window_present(window);
    } else if (op == "set_size") {
        auto width = number_arg(message.args, "width");
        auto height = number_arg(message.args, "height");
        if (!width || !height || *width < 1 || *height < 1 || *width > 100000 || *height > 100000) {
            return std::unexpected(std::string("invalid_arguments"));
        }
        gtk_window_resize(window, static_cast<int>(*width), static_cast<int>(*height));
    } else if (op == "show") {
        gtk_widget_show(GTK_WIDGET(window));
    } else if (op == "start_dragging") {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer == nullptr) {
            return std::unexpected(std::string("no pointer"));
        }
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    } else if (op == "toggle_maximize") {
        if (gtk_window_is_maximized(window)) {
            gtk_window_unmaximize(window);
        } else {
            gtk_window_maximize(window);
        }
    } else {
        return std::unexpected(std::string("unknown window operation ") + op);
    }
    return {};
}

// Checks a read message's permission and arguments, then hands a command to the dispatcher and a
// window operation to the main thread; it never waits. Page work runs it off the main thread, one
// message at a time in arrival order; the user's actions run it on the main thread at once, so
// window operations keep the page's order.
void handle_message(std::expected<bridge::Message, std::string> message,
                    permissions::ExecutionContext origin, dispatcher::Resolver resolve) {
    if (!message) {
        resolve(std::unexpected(message.error()));
        return;
    }
    const std::string key = bridge::command_key(*message);
    if (!permissions::admits(key, g_shell->label, origin)) {
        resolve(std::unexpected(permissions::refusal_text(key)));
        return;
    }
    if (auto* invoke = std::get_if<bridge::Invoke>(&*message)) {
        std::string command = invoke->command;
        if (auto checked = bridge::check_arguments(command, invoke->args); !checked) {
            resolve(std::unexpected(checked.error()));
            return;
        }
        // The resolver stays here until the dispatcher has taken the command.
        auto shared = std::make_shared<dispatcher::Resolver>(std::move(resolve));
        dispatcher::Invocation invocation{
            std::move(invoke->command), std::move(invoke->args),
            [shared](dispatcher::Reply reply) { (*shared)(std::move(reply)); }};
        if (!g_shell->commands.dispatch(std::move(invocation))) {
            (*shared)(std::unexpected("command " + command + " not found"));
        }
    } else if (auto* op = std::get_if<bridge::WindowOp>(&*message)) {
        on_main_thread([op = std::move(*op), resolve = std::move(resolve)] {
            auto done = window_operation(op);
            resolve(done ? dispatcher::Reply(nullptr) : std::unexpected(done.error()));
        });
    } else if (std::holds_alternative<bridge::Listen>(*message)) {
        on_main_thread([resolve = std::move(resolve)] {
            resolve(nlohmann::ordered_json(g_shell->next_listener++));
        });
    } else {
        resolve(nlohmann::ordered_json(nullptr));
    }
}

// On the main thread only what is bounded: the text's copy, its size and the calling origin;
// a message too large or one past the messages in flight is answered at once.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer) {
    JSCContext* js = jsc_value_get_context(value);
    auto answer = [&](std::string_view error) {
        send_reply(js, reply, bridge::error_reply(error));
    };
    if (!jsc_value_is_string(value)) {
        answer(bridge::kInvalidMessage);
        return TRUE;
    }
    // With its length: the text may hold NUL bytes, which the bridge must see to refuse.
    std::shared_ptr<GBytes> raw(jsc_value_to_string_as_bytes(value), g_bytes_unref);
    gsize size = 0;
    const auto* data = raw ? static_cast<const char*>(g_bytes_get_data(raw.get(), &size)) : nullptr;
    const std::string_view text = data ? std::string_view(data, size) : std::string_view();
    if (text.size() > bridge::kMaxMessageBytes) {
        answer(bridge::kMessageTooLarge);
        return TRUE;
    }
    // A message as small as the user's actions is read here, bounded by that size, so that a
    // click never queues behind the page's other work.
    std::optional<std::expected<bridge::Message, std::string>> read;
    if (text.size() <= bridge::kMaxUserActionBytes) {
        read = bridge::parse_message(text);
    }
    const bool user_action = read && *read && bridge::is_user_action(**read);
    auto admitted = g_in_flight.admit(text.size(), user_action);
    if (!admitted) {
        answer(admitted.error());
        return TRUE;
    }
    // Calls count as local only while the view shows the embedded page.
    const char* uri = webkit_web_view_get_uri(g_shell->view);
    const auto origin = uri && navigation::is_local_webview_navigation(uri)
                            ? permissions::ExecutionContext::Local
                            : permissions::ExecutionContext::Remote;
    auto resolve =
        std::make_shared<dispatcher::Resolver>(make_resolver(js, reply, text.size(), *admitted));
    if (user_action) {
        handle_message(std::move(*read), origin, *resolve);
        return TRUE;
    }
    // Never destroyed: its thread may still be reading as the process ends.
    static auto* reader = new runtime::TaskPool("zilvo-bridge", 1, bridge::kMaxMessagesInFlight);
    auto taken = reader->post([raw, text, read = std::move(read), origin, resolve]() mutable {
        handle_message(read ? std::move(*read) : bridge::parse_message(text), origin, *resolve);
    });
    if (!taken) {
        (*resolve)(std::unexpected(taken.error().display()));
    }
    return TRUE;
}

// --- navigation and windows -----------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr ||
        !navigation::is_local_webview_navigation(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// window.open() does not pass through decide-policy; no web view is ever created for it.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    // Closing only hides: the program keeps running in the tray (or quits where there is none).
    tray::close_main_window(GTK_WINDOW(widget));
    return TRUE;
}

void disable_feature(WebKitSettings* settings, WebKitFeatureList* features, const char* name) {
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), name) == 0) {
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
        }
    }
}

WebKitSettings* make_settings() {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // WebKit would otherwise contact a link's host even when the navigation is refused.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (const char* name : {"LinkPreconnect", "LinkDNSPrefetch", "LinkPreconnectEarlyHints"}) {
        disable_feature(settings, features, name);
    }
    webkit_feature_list_unref(features);
    return settings;
}

#ifdef ZILVO_ALLOW_AUTOMATION
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) {
    return g_shell ? g_shell->view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "zilvo-vpn");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}
#endif

// The web view keeps its data and cache in folders named after the program, which it would make
// readable by others; they are made first, private. What it makes inside stays out of reach.
// Best effort: where that fails the web view copes with the folder as it always has.
void make_web_data_folders() {
    for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
        (void)data_dir::create_private_folders(std::filesystem::path(base) / g_get_prgname());
    }
}

constexpr double kMemoryPollSeconds = 300;

std::expected<void, Error> build_window(Shell& shell) {
    const auto& config = shell.context.config;
    if (config.windows.empty()) {
        return std::unexpected(Error{"no window in the configuration"});
    }
    const auto& entry = config.windows.front();
    shell.label = entry.label;

    make_web_data_folders();
    // The web process measures its own memory every 30 s by default, reading all of
    // /proc/self/smaps (about 1 MB of text for its 1,300 mappings): some 40 ms of a core each
    // time, half of what the whole client may spend at rest. A small page can be measured less
    // often; its caches are still released under the system's memory pressure.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPollSeconds);
    WebKitWebContext* web = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    webkit_web_context_register_uri_scheme(web, std::string(navigation::kLocalScheme).c_str(),
                                           on_scheme_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    const std::string scheme(navigation::kLocalScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        std::string(bridge::injected_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_signal_connect(content, "script-message-with-reply-received::zilvo",
                     G_CALLBACK(on_script_message), nullptr);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "zilvo",
                                                                                nullptr)) {
        return std::unexpected(Error{"script message handler could not be registered"});
    }

    WebKitSettings* settings = make_settings();
#ifdef ZILVO_ALLOW_AUTOMATION
    // Only the window test's own build: WebDriver drives this window as its user would.
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    const gboolean automated = TRUE;
#else
    const gboolean automated = FALSE;
#endif
    GtkWidget* view_widget = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                     "settings", settings, "is-controlled-by-automation", automated, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    shell.view = WEBKIT_WEB_VIEW(view_widget);
    g_signal_connect(view_widget, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view_widget, "create", G_CALLBACK(on_create), nullptr);

    GtkWidget* window_widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    shell.window = GTK_WINDOW(window_widget);
    gtk_window_set_title(shell.window, entry.title.c_str());
    gtk_window_set_default_size(shell.window, entry.width, entry.height);
    GdkGeometry hints{};
    hints.min_width = entry.min_width;
    hints.min_height = entry.min_height;
    gtk_window_set_geometry_hints(shell.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_decorated(shell.window, entry.decorations ? TRUE : FALSE);
    gtk_window_set_resizable(shell.window, entry.resizable ? TRUE : FALSE);
    if (const auto& icon = shell.context.default_icon) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
            const_cast<guchar*>(icon->rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
            icon->height, icon->width * 4, nullptr, nullptr);
        if (pixbuf) {
            gtk_window_set_icon(shell.window, pixbuf);
            g_object_unref(pixbuf);
        }
    }
    g_signal_connect(window_widget, "delete-event", G_CALLBACK(on_delete), nullptr);
    auto presence = +[](GtkWidget* widget, gpointer) { window_presence_changed(widget); };
    g_signal_connect(window_widget, "map", G_CALLBACK(presence), nullptr);
    g_signal_connect(window_widget, "unmap", G_CALLBACK(presence), nullptr);
    g_signal_connect(window_widget, "window-state-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                         window_presence_changed(widget);
                         return FALSE;
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(window_widget), view_widget);

    const std::string page = std::string(navigation::kLocalOrigin) + "/" + entry.page;
    webkit_web_view_load_uri(shell.view, page.c_str());
    if (entry.visible) {
        gtk_widget_show_all(window_widget);
    }
    return {};
}

}  // namespace

std::expected<void, Error> run(app_config::AppContext context, dispatcher::Dispatcher commands,
                               events::AppHandle app, Hooks hooks) {
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(Error{"cannot open the display"});
    }
    g_set_prgname("zilvo-vpn");
    g_set_application_name("ZILVO VPN");
    g_shell = new Shell{std::move(context), std::move(commands), app, nullptr, nullptr, {}, 1,
                        std::move(hooks)};

    if (auto built = build_window(*g_shell); !built) {
        return built;
    }
    auto on_quit =
        g_shell->hooks.on_tray_quit ? g_shell->hooks.on_tray_quit : [] { request_quit(); };
    if (auto tray = tray::build(g_shell->window, g_shell->context.default_icon, on_quit); !tray) {
        return std::unexpected(Error{tray.error().text});
    }

    app.set_emitter(emit_to_page);

    if (g_shell->hooks.on_ready) {
        g_shell->hooks.on_ready();
    }
    g_loop_running = true;
    gtk_main();
    g_loop_running = false;
    app.clear_emitter();
    return {};
}

void show_main_window() {
    on_main_thread([] {
        if (g_shell) {
            tray::show_main_window(g_shell->window);
        }
    });
}

void request_quit() {
    on_main_thread([] {
        if (g_loop_running) {
            gtk_main_quit();
        }
    });
}

}  // namespace zilvo::shell
