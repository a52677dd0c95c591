#pragma once

// The command dispatcher: matches the page's invocations against the application's commands by
// exact name and runs the handler of a known one on a worker thread, so a slow command never
// holds up the window's event loop. The workers and the commands waiting for one are bounded:
// a flood of invocations is refused at once rather than growing threads and memory. The window
// shell checks permissions and argument keys before anything reaches it.

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zilvo::runtime {
class TaskPool;
}

namespace zilvo::dispatcher {

// A command's answer: a JSON value in the order it was built, or the error text the page's call
// rejects with.
using Reply = std::expected<nlohmann::ordered_json, std::string>;

// Answers the page once. May be called from any thread.
using Resolver = std::function<void(Reply)>;

struct Invocation {
    std::string command;
    nlohmann::ordered_json args;  // an object, keys in the order the page sent them
    Resolver resolve;
};

// Runs on the command's own task; what it returns is handed to the resolver.
using Handler = std::function<Reply(const nlohmann::ordered_json& args)>;

inline constexpr std::string_view kNotImplemented = "unknown_command";

// Commands running at once, and commands waiting for a worker; past both a command is answered
// with `kTooManyCommands` without running.
inline constexpr std::size_t kMaxRunning = 16;
inline constexpr std::size_t kMaxWaiting = 240;
inline constexpr std::string_view kTooManyCommands = "too_many_commands";

// The commands that change the connection or the program's life. They have workers of their own
// that no other command can hold, so the user's click takes effect at once while slow commands
// fill the rest; when those are taken too, the shared workers take them. A flood of them is
// still refused past both.
inline constexpr std::array<std::string_view, 4> kUserActionCommands = {
    "vpn_connect", "vpn_disconnect", "app_quit", "account_logout"};
inline constexpr std::size_t kMaxReservedRunning = 4;
inline constexpr std::size_t kMaxReservedWaiting = 12;

bool is_user_action(std::string_view command);

class Dispatcher {
  public:
    Dispatcher();

    // Installs the handler of an application command; names outside the command list are ignored.
    void set_handler(std::string_view command, Handler handler);
    bool has_handler(std::string_view command) const;

    // False when the name is not an application command (compared exactly). Otherwise the
    // handler runs on a worker and answers through the resolver; a known command without a
    // handler is answered with `kNotImplemented`. Copies of a dispatcher share its workers.
    bool dispatch(Invocation invocation) const;

  private:
    std::map<std::string, Handler, std::less<>> handlers_;
    std::shared_ptr<runtime::TaskPool> workers_;
    std::shared_ptr<runtime::TaskPool> reserved_;  // for the user's actions only
};

}  // namespace zilvo::dispatcher
