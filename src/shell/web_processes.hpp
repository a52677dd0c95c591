#pragma once

// The settings the web view's processes start with, in one place: the window sets them, and the
// start-up and screen benches give the same to their bare WebKitGTK window, so that it is measured
// against a window that saves what these settings save.

#include <vector>

#include "commands/link_commands.hpp"

namespace zilvo::shell {

// Before any thread exists (it changes the environment): the C library's allocator setting, the
// system allocator in place of WebKit's, the script engine's interpreter-only mode and the renderer
// without DMA-BUF that the web view and its processes are to start with.
// Returns what it changed, for programs opened for the user, which start with the user's own.
std::vector<window_commands::EnvironmentChange> prepare_web_processes();

}  // namespace zilvo::shell
