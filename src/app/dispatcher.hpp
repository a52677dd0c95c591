#pragma once

// The command dispatcher: matches the page's invocations against the application's commands by
// exact name and hands known ones to their handlers. The window shell checks permissions before
// anything reaches it.

#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zilvo::dispatcher {

// Answers the page once: a JSON value, or the error text the page's call rejects with. May be
// called from any thread.
using Resolver = std::function<void(std::expected<nlohmann::json, std::string>)>;

struct Invocation {
    std::string command;
    nlohmann::json args;  // an object
    Resolver resolve;
};

using Handler = std::function<void(Invocation)>;

inline constexpr std::string_view kNotImplemented = "unknown_command";

class Dispatcher {
  public:
    // Installs the handler of an application command; names outside the command list are ignored.
    void set_handler(std::string_view command, Handler handler);

    // False when the name is not an application command (compared exactly). A known command
    // without a handler yet is answered with `kNotImplemented`.
    bool dispatch(Invocation invocation) const;

  private:
    std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace zilvo::dispatcher
