#pragma once

// The notification-area icon with its menu: show the window, hide it, quit. Where the desktop
// shows no tray, hiding becomes minimising and closing quits.

#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "app/app_config.hpp"

namespace zilvo::tray {

struct Error {
    std::string text;
};

// Starts the quit routine as a task and returns at once.
using QuitAction = std::function<void()>;

// Builds the icon from the default window icon; without one there is no tray and no error.
std::expected<void, Error> build(GtkWindow* main_window,
                                 const std::optional<app_config::Icon>& icon, QuitAction quit);

// The menu's handler, by item id: "tray-show", "tray-hide", "tray-quit"; others do nothing.
void handle_tray_menu_event(GtkWindow* main_window, std::string_view id, const QuitAction& quit);

// Whether the desktop shows the tray icon now (registered with a notification host, or its
// stand-in embedded in a system tray).
bool shown();

// Hides the window while the tray icon is shown; otherwise minimises it, so the window can
// always come back (the first time, standard error says why).
void hide_main_window(GtkWindow* main_window);

// A request to close the window: hides it while the tray icon is shown; otherwise, as the tray's
// quit would be out of reach, runs the quit.
void close_main_window(GtkWindow* main_window);

// Shows, restores and focuses the window.
void show_main_window(GtkWindow* main_window);

}  // namespace zilvo::tray
