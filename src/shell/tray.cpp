#include "shell/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libayatana-appindicator/app-indicator-enum-types.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "shell/shell.hpp"
#include "storage/data_dir.hpp"
#include "storage/secure_storage.hpp"

namespace zilvo::tray {

namespace {

constexpr const char* kTrayId = "zilvo-main";
constexpr const char* kIconName = "zilvo-vpn-tray";

struct Item {
    const char* id;
    const char* label;
};
constexpr Item kItems[] = {
    {"tray-show", "Показать окно"},
    {"tray-hide", "Свернуть в трей"},
    {nullptr, nullptr},  // separator
    {"tray-quit", "Выход"},
};

// The indicator takes icons by name or file, so the picture is written out once per start into
// the user's runtime folder. It is passed as a full file path: with an icon theme folder instead,
// the indicator's own fallback (no notification host) reads past the end of a GTK array.
std::expected<std::string, Error> write_icon(const app_config::Icon& icon) {
    const std::filesystem::path folder =
        std::filesystem::path(g_get_user_runtime_dir()) / "zilvo-vpn";
    if (const std::error_code ec = data_dir::create_private_folders(folder)) {
        return std::unexpected(Error{"tray icon folder: " + ec.message()});
    }
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(const_cast<guchar*>(icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                                 icon.width, icon.height, icon.width * 4, nullptr, nullptr);
    if (pixbuf == nullptr) {
        return std::unexpected(Error{"tray icon image"});
    }
    gchar* png = nullptr;
    gsize png_size = 0;
    GError* error = nullptr;
    const bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &png_size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!encoded) {
        std::string text = error ? error->message : "unknown error";
        g_clear_error(&error);
        return std::unexpected(Error{"tray icon file: " + text});
    }
    // Replaced whole: a link left at the name is never written through.
    const std::filesystem::path file = folder / (std::string(kIconName) + ".png");
    const std::error_code written =
        secure_storage::write_private_file_atomic(file, std::string_view(png, png_size));
    g_free(png);
    if (written) {
        return std::unexpected(Error{"tray icon file: " + written.message()});
    }
    return file.string();
}

// What the desktop shows of the tray, kept on the main thread. The icon is there when the
// indicator is registered with a notification host, or when its stand-in (a classic status icon,
// used where no host exists) sits embedded in a system tray. Until either is known, it is not.
struct TrayShown {
    bool registered = false;
    GtkStatusIcon* stand_in = nullptr;
    bool told_missing = false;
    QuitAction quit;
    // What a new indicator is made of, and the one made last.
    std::string icon_file;
    GtkMenu* menu = nullptr;
    AppIndicator* indicator = nullptr;
    int remade = 0;
    guint check = 0;
};
TrayShown g_tray;

AppIndicatorClass* g_parent_class = nullptr;

GtkStatusIcon* on_fallback(AppIndicator* indicator) {
    if (indicator != g_tray.indicator) {
        return nullptr;  // one given up for a remade one
    }
    GtkStatusIcon* icon = g_parent_class->fallback ? g_parent_class->fallback(indicator) : nullptr;
    g_tray.stand_in = icon;
    return icon;
}

void on_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
    if (g_tray.stand_in == icon) {
        g_tray.stand_in = nullptr;
    }
    if (g_parent_class->unfallback) {
        g_parent_class->unfallback(indicator, icon);
    }
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer) {
    g_tray.registered = connected != FALSE;
}

// The indicator with its stand-in watched: the library makes and drops the stand-in through
// these two class functions.
GType indicator_type() {
    static GType type = 0;
    if (type == 0) {
        GTypeQuery parent{};
        g_type_query(APP_INDICATOR_TYPE, &parent);
        type = g_type_register_static_simple(
            APP_INDICATOR_TYPE, "ZilvoTrayIndicator", parent.class_size,
            [](gpointer klass, gpointer) {
                g_parent_class = APP_INDICATOR_CLASS(g_type_class_peek_parent(klass));
                APP_INDICATOR_CLASS(klass)->fallback = on_fallback;
                APP_INDICATOR_CLASS(klass)->unfallback = on_unfallback;
            },
            parent.instance_size, nullptr, GTypeFlags(0));
    }
    return type;
}

void make_indicator() {
    GEnumClass* categories =
        static_cast<GEnumClass*>(g_type_class_ref(APP_INDICATOR_TYPE_INDICATOR_CATEGORY));
    GEnumValue* category = g_enum_get_value(categories, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    auto* indicator = static_cast<AppIndicator*>(
        g_object_new(indicator_type(), "id", kTrayId, "category",
                     category ? category->value_nick : "ApplicationStatus", "icon-name",
                     g_tray.icon_file.c_str(), nullptr));
    g_type_class_unref(categories);
    g_tray.indicator = indicator;
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(on_connection_changed), nullptr);
    app_indicator_set_title(indicator, "ZILVO VPN");
    app_indicator_set_menu(indicator, g_tray.menu);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

// The indicator library asks for the session bus and for the notification watcher's owner at
// once, and when the watcher's answer comes first (a busy machine) it never builds its link to
// the watcher: the icon stays unregistered for good, although a tray is there. So a while after
// the watcher is seen, an indicator still without that link is made anew, a few times at most.
constexpr guint kLinkWaitSeconds = 10;
constexpr int kMaxRemakes = 5;

gboolean check_indicator(gpointer) {
    gboolean linked = FALSE;
    g_object_get(g_tray.indicator, "connected", &linked, nullptr);
    if (linked || g_tray.remade >= kMaxRemakes) {
        g_tray.check = 0;
        return G_SOURCE_REMOVE;
    }
    ++g_tray.remade;
    std::fprintf(stderr, "ZILVO VPN: the tray icon did not register; making it again\n");
    std::fflush(stderr);
    // Disposed, not only released: the library keeps a reference of its own to the one whose
    // link failed, and its objects on the bus must go before the new one takes their paths.
    g_signal_handlers_disconnect_by_func(
        g_tray.indicator, reinterpret_cast<gpointer>(on_connection_changed), nullptr);
    g_object_run_dispose(G_OBJECT(g_tray.indicator));
    g_object_unref(g_tray.indicator);
    make_indicator();
    return G_SOURCE_CONTINUE;
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
    if (g_tray.check == 0) {
        g_tray.check = g_timeout_add_seconds(kLinkWaitSeconds, check_indicator, nullptr);
    }
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
    // The library itself links to a watcher that appears later.
    if (g_tray.check != 0) {
        g_source_remove(g_tray.check);
        g_tray.check = 0;
    }
}

// Said once: without a tray a hidden window could never come back.
void tell_missing() {
    if (!g_tray.told_missing) {
        g_tray.told_missing = true;
        std::fprintf(stderr,
                     "ZILVO VPN: no tray icon can be shown on this desktop; the window is "
                     "minimised instead of hidden, and closing it quits\n");
        std::fflush(stderr);
    }
}

struct MenuTarget {
    GtkWindow* window;
    const char* id;
    QuitAction quit;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* target = static_cast<MenuTarget*>(data);
    handle_tray_menu_event(target->window, target->id, target->quit);
}

}  // namespace

std::expected<void, Error> build(GtkWindow* main_window,
                                 const std::optional<app_config::Icon>& icon, QuitAction quit) {
    g_tray.quit = quit;
    if (!icon) {
        return {};
    }
    auto file = write_icon(*icon);
    if (!file) {
        return std::unexpected(file.error());
    }
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : kItems) {
        GtkWidget* widget =
            item.id ? gtk_menu_item_new_with_label(item.label) : gtk_separator_menu_item_new();
        if (item.id) {
            // Lives as long as the menu, which is the whole process.
            auto* target = new MenuTarget{main_window, item.id, quit};
            g_signal_connect_data(
                widget, "activate", G_CALLBACK(on_item_activate), target,
                [](gpointer data, GClosure*) { delete static_cast<MenuTarget*>(data); },
                GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);

    // Kept for the life of the process, across remade indicators.
    g_tray.menu = GTK_MENU(g_object_ref_sink(menu));
    g_tray.icon_file = std::move(*file);
    make_indicator();
    g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
                     G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared, on_watcher_vanished,
                     nullptr, nullptr);
    return {};
}

void handle_tray_menu_event(GtkWindow* main_window, std::string_view id, const QuitAction& quit) {
    if (id == "tray-show") {
        show_main_window(main_window);
    } else if (id == "tray-hide") {
        hide_main_window(main_window);
    } else if (id == "tray-quit" && quit) {
        quit();
    }
}

bool shown() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const bool embedded = g_tray.stand_in && gtk_status_icon_is_embedded(g_tray.stand_in);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return g_tray.registered || embedded;
}

void hide_main_window(GtkWindow* main_window) {
    if (main_window == nullptr) {
        return;
    }
    if (shown()) {
        gtk_widget_hide(GTK_WIDGET(main_window));
        return;
    }
    tell_missing();
    gtk_window_iconify(main_window);
}

void close_main_window(GtkWindow* main_window) {
    if (main_window == nullptr) {
        return;
    }
    if (shown()) {
        gtk_widget_hide(GTK_WIDGET(main_window));
        return;
    }
    tell_missing();
    if (g_tray.quit) {
        g_tray.quit();
    }
}

void show_main_window(GtkWindow* main_window) {
    if (main_window == nullptr) {
        return;
    }
    gtk_widget_show(GTK_WIDGET(main_window));
    gtk_window_deiconify(main_window);
    gtk_window_present(main_window);
}

}  // namespace zilvo::tray
