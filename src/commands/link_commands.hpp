#pragma once

// External links and the signed-in account web page, opened with the desktop's default handler.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/url.hpp"

namespace zilvo::window_commands {

inline constexpr std::string_view kWebDomain = "zilvo.example";
inline constexpr std::string_view kMessengerHost = "t.me";
inline constexpr std::string_view kBotPath = "/zilvo_vpn_bot";
inline constexpr std::string_view kSupportPath = "/zilvo_support";
inline constexpr std::string_view kAccountPage = "https://app.zilvo.example/account/desktop-login";

// The parsed URL when the text is an https page of the service's site or one of its two
// messenger accounts; nothing otherwise.
std::optional<url::Url> allowed_external_url(std::string_view raw);

// The fragment of an account section ("overview", "devices", ...), or nothing.
std::optional<std::string_view> account_section_fragment(std::string_view section);

// Hands the address, whole, to the desktop's default handler for its scheme; false on failure.
using UrlOpener = std::function<bool(const std::string& address)>;
bool open_with_default_handler(const std::string& address);

// A variable the client changed in its own environment, with the user's value (none: unset).
struct EnvironmentChange {
    std::string name;
    std::optional<std::string> user_value;
};

// Programs the default handler starts get the user's values of these back, not the client's.
void restore_for_opened_programs(std::vector<EnvironmentChange> changes);

// Replaces the opener for the life of the guard (tests record instead of opening).
class ScopedUrlOpener {
  public:
    explicit ScopedUrlOpener(UrlOpener opener);
    ~ScopedUrlOpener();
    ScopedUrlOpener(const ScopedUrlOpener&) = delete;
    ScopedUrlOpener& operator=(const ScopedUrlOpener&) = delete;

  private:
    UrlOpener previous_;
};

}  // namespace zilvo::window_commands
