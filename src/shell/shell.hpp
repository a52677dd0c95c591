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
#include "shell/web_processes.hpp"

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

// Runs the event loop on the calling (main) thread until it is asked to quit. The emitter slot of
// `app` delivers events to the page while the loop runs.
std::expected<void, Error> run(app_config::AppContext context, dispatcher::Dispatcher commands,
                               events::AppHandle app, Hooks hooks = {});

// Shows, restores and focuses the main window; callable from any thread.
void show_main_window();

// Ends the event loop; callable from any thread.
void request_quit();

}  // namespace zilvo::shell
