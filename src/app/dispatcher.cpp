/*
 * Runs page commands on worker pools and answers each through its resolver. `dispatch` looks up
 * the handler, wraps it in a task and posts it, user actions to a pool of their own first.
 * Handlers come from `set_handler`; a known command without one is answered as not implemented.
 */
#include "app/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include "app/permissions.hpp"
#include "support/runtime.hpp"

namespace zilvo::dispatcher {

namespace {

bool is_app_command(std::string_view name) {
    return std::ranges::find(permissions::kAppCommands, name) != permissions::kAppCommands.end();
}

}  // namespace

bool is_user_action(std::string_view command) {
    return std::ranges::find(kUserActionCommands, command) != kUserActionCommands.end();
}

Dispatcher::Dispatcher()
    : workers_(std::make_shared<runtime::TaskPool>("zilvo-cmd", kMaxRunning, kMaxWaiting)),
      reserved_(std::make_shared<runtime::TaskPool>("zilvo-cmd-user", kMaxReservedRunning,
                                                    kMaxReservedWaiting)) {}

void Dispatcher::set_handler(std::string_view command, Handler handler) {
    // Names outside `kAppCommands` are dropped silently; registering a name again replaces its
    // handler.
    if (is_app_command(command)) {
        handlers_.insert_or_assign(std::string(command), std::move(handler));
    }
}

bool Dispatcher::has_handler(std::string_view command) const {
    return handlers_.find(command) != handlers_.end();
}

bool Dispatcher::dispatch(Invocation invocation) const {
    if (!is_app_command(invocation.command)) {
        // The one path that leaves the resolver uncalled: false tells the caller to answer.
        return false;
    }
    auto it = handlers_.find(invocation.command);
    if (it == handlers_.end()) {
        invocation.resolve(std::unexpected(std::string(kNotImplemented)));
        return true;
    }
    // The resolver is shared so that a command the workers refuse can still answer.
    auto resolve = std::make_shared<Resolver>(std::move(invocation.resolve));
    // The handler is copied into the task, so replacing it later does not affect a command already
    // waiting.
    auto task = [handler = it->second, args = std::move(invocation.args), resolve]() {
        Reply reply;
        // An exception escaping here would skip the resolver and leave the page waiting.
        try {
            reply = handler(args);
        } catch (const std::exception& error) {
            reply = std::unexpected(std::string("command failed: ") + error.what());
        } catch (...) {
            reply = std::unexpected(std::string("command failed"));
        }
        (*resolve)(std::move(reply));
    };
    // A refused post drops its task unrun, so the task goes as a shared copy that a second pool
    // can still take.
    auto shared_task = std::make_shared<decltype(task)>(std::move(task));
    auto run = [shared_task] { (*shared_task)(); };
    using Kind = runtime::TaskPool::Refusal::Kind;
    const bool action = is_user_action(invocation.command);
    auto taken = action ? reserved_->post(run) : workers_->post(run);
    // Only a full pool sends an action on to the shared workers; other refusals are reported as
    // they are.
    if (action && !taken && taken.error().kind == Kind::Full) {
        taken = workers_->post(run);
    }
    // The task never ran, so this is the only answer, given on the calling thread.
    if (!taken) {
        (*resolve)(std::unexpected(taken.error().kind == Kind::Full ? std::string(kTooManyCommands)
                                                                    : taken.error().display()));
    }
    return true;
}

}  // namespace zilvo::dispatcher
