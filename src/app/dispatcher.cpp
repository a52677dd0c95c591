#include "app/dispatcher.hpp"

#include <algorithm>

#include "app/permissions.hpp"

namespace zilvo::dispatcher {

namespace {

bool is_app_command(std::string_view name) {
    return std::ranges::find(permissions::kAppCommands, name) != permissions::kAppCommands.end();
}

}  // namespace

void Dispatcher::set_handler(std::string_view command, Handler handler) {
    if (is_app_command(command)) {
        handlers_.insert_or_assign(std::string(command), std::move(handler));
    }
}

bool Dispatcher::dispatch(Invocation invocation) const {
    if (!is_app_command(invocation.command)) {
        return false;
    }
    auto it = handlers_.find(invocation.command);
    if (it == handlers_.end()) {
        invocation.resolve(std::unexpected(std::string(kNotImplemented)));
        return true;
    }
    it->second(std::move(invocation));
    return true;
}

}  // namespace zilvo::dispatcher
