#include "shell/tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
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

    AppIndicator* indicator =
        app_indicator_new(kTrayId, file->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator == nullptr) {
        return std::unexpected(Error{"tray icon could not be created"});
    }
    app_indicator_set_title(indicator, "ZILVO VPN");
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    // The indicator stays registered for the life of the process.
    return {};
}

void handle_tray_menu_event(GtkWindow* main_window, std::string_view id, const QuitAction& quit) {
    if (id == "tray-show") {
        show_main_window(main_window);
    } else if (id == "tray-hide") {
        if (main_window) {
            gtk_widget_hide(GTK_WIDGET(main_window));
        }
    } else if (id == "tray-quit" && quit) {
        quit();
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
