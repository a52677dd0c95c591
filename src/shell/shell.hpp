#pragma once

// The window shell on GTK 3 and WebKitGTK: window "main" with its web view, the page served from
// the embedded assets at zilvo://localhost/, the page bridge and the tray.

#include <expected>
#include <string>

#include "app/app_config.hpp"
#include "app/dispatcher.hpp"
#include "events.hpp"

namespace zilvo::shell {

struct Error {
    std::string text;
    std::string display() const { return "window shell: " + text; }
};

// Runs the event loop on the calling (main) thread until it is asked to quit. The emitter slot of
// `app` delivers events to the page while the loop runs.
std::expected<void, Error> run(app_config::AppContext context, dispatcher::Dispatcher commands,
                               events::AppHandle app);

// Ends the event loop; callable from any thread.
void request_quit();

}  // namespace zilvo::shell
