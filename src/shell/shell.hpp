#pragma once

// The window shell on GTK 3 and WebKitGTK: window "main" with its web view, the page served from
// the embedded assets at zilvo://localhost/, the page bridge and the tray.

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "app/app_config.hpp"
#include "app/dispatcher.hpp"
#include "commands/link_commands.hpp"
#include "model/events.hpp"

namespace zilvo::shell {

struct Error {
    std::string text;
    std::string display() const { return "window shell: " + text; }
};

// What the program hangs on the shell: called on the main thread.
struct Hooks {
    // Once the window and tray exist: starts the background tasks.
    std::function<void()> on_ready;
    // The tray's quit item; must not block (the quit runs as a task).
    std::function<void()> on_tray_quit;
};

// Before any thread exists (it changes the environment): the C library's allocator setting, the
// script engine's interpreter-only mode and the renderer without DMA-BUF that the web view and
// its processes are to start with.
// Returns what it changed, for programs opened for the user, which start with the user's own.
std::vector<window_commands::EnvironmentChange> prepare_web_processes();

// Runs the event loop on the calling (main) thread until it is asked to quit. The emitter slot of
// `app` delivers events to the page while the loop runs.
std::expected<void, Error> run(app_config::AppContext context, dispatcher::Dispatcher commands,
                               events::AppHandle app, Hooks hooks = {});

// Shows, restores and focuses the main window; callable from any thread.
void show_main_window();

// Ends the event loop; callable from any thread.
void request_quit();

}  // namespace zilvo::shell
