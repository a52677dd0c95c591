/*
 * Opens web addresses for the page, either a link the page supplies or the account page with a
 * sign-in ticket. A supplied link must first pass a fixed list of hosts and paths, while the
 * account address is built here from constants, a fresh ticket and a known section. Both end in
 * open_address, which uses a replacement opener if one is set and the desktop's default handler
 * otherwise. The replacement and the environment values given to opened programs are process-wide
 * and share one mutex.
 */
#include "commands/link_commands.hpp"

#include <gio/gio.h>

#include <mutex>

#include "commands/context.hpp"
#include "support/text.hpp"

namespace zilvo::window_commands {

namespace {

// Counted in bytes and before trimming: a text of 2049 bytes is refused even if surrounding spaces
// make up the excess.
constexpr std::size_t kMaxRawUrl = 2048;

std::mutex g_opener_mutex;
// Empty means that the desktop's default handler is used.
UrlOpener g_opener;
std::vector<EnvironmentChange> g_restored;  // under g_opener_mutex

bool open_address(const std::string& address) {
    // The opener is copied under the lock and called after its release. open_with_default_handler
    // takes the same mutex, which is not recursive, so calling it with the lock held would
    // deadlock.
    UrlOpener opener;
    {
        std::lock_guard lock(g_opener_mutex);
        opener = g_opener;
    }
    return opener ? opener(address) : open_with_default_handler(address);
}

}  // namespace

std::optional<url::Url> allowed_external_url(std::string_view raw) {
    if (raw.size() > kMaxRawUrl) {
        return std::nullopt;
    }
    auto parsed = url::Url::parse(text::trim(raw));
    // Credentials, an explicit port and hosts that are not domain names are refused before the
    // host is compared at all.
    if (!parsed || parsed->scheme() != "https" || parsed->port() || !parsed->username().empty() ||
        !parsed->password().empty() || parsed->host_kind() != url::HostKind::Domain) {
        return std::nullopt;
    }
    const std::string& host = parsed->hostname();
    const std::string domain(kWebDomain);
    if (host == domain || host == "www." + domain || host == "app." + domain) {
        return std::move(*parsed);
    }
    if (host == kMessengerHost) {
        // Letter case in the path is ignored, but the path must match as a whole: "/ZILVO_Support"
        // passes and "/zilvo_support/" does not.
        const std::string path = text::ascii_lower(parsed->pathname());
        if (path == kBotPath || path == kSupportPath) {
            return std::move(*parsed);
        }
    }
    return std::nullopt;
}

// The views point at string literals and stay valid after the call. Names are matched exactly;
// "billing", "payments" and "subscription" all lead to the same view.
std::optional<std::string_view> account_section_fragment(std::string_view section) {
    if (section == "overview") {
        return "view=overview";
    }
    if (section == "devices") {
        return "view=overview&panel=devices";
    }
    if (section == "billing" || section == "payments" || section == "subscription") {
        return "view=subscription";
    }
    return std::nullopt;
}

bool open_with_default_handler(const std::string& address) {
    // Variables set on the launch context reach only the program being started; the client's own
    // environment stays as it is.
    GAppLaunchContext* launch = g_app_launch_context_new();
    {
        std::lock_guard lock(g_opener_mutex);
        for (const auto& change : g_restored) {
            if (change.user_value) {
                g_app_launch_context_setenv(launch, change.name.c_str(),
                                            change.user_value->c_str());
            } else {
                g_app_launch_context_unsetenv(launch, change.name.c_str());
            }
        }
    }
    GError* error = nullptr;
    const gboolean opened = g_app_info_launch_default_for_uri(address.c_str(), launch, &error);
    // Also fine after success, when the error is still null. The launch context is owned here and
    // must be released on both outcomes.
    g_clear_error(&error);
    g_object_unref(launch);
    return opened == TRUE;
}

void restore_for_opened_programs(std::vector<EnvironmentChange> changes) {
    std::lock_guard lock(g_opener_mutex);
    // Replaces the whole list; changes from an earlier call are not kept unless the caller passes
    // them again.
    g_restored = std::move(changes);
}

ScopedUrlOpener::ScopedUrlOpener(UrlOpener opener) {
    std::lock_guard lock(g_opener_mutex);
    // Keeps the opener that was active, so nested guards work as long as they end in reverse order
    // of creation.
    previous_ = std::exchange(g_opener, std::move(opener));
}

ScopedUrlOpener::~ScopedUrlOpener() {
    std::lock_guard lock(g_opener_mutex);
    g_opener = std::move(previous_);
}

}  // namespace zilvo::window_commands

namespace zilvo::commands {

namespace {

using namespace window_commands;

dispatcher::Reply open_external_url(const nlohmann::ordered_json& args) {
    auto allowed = allowed_external_url(args.value("rawUrl", std::string()));
    if (!allowed) {
        return std::unexpected(std::string("unsupported_external_url"));
    }
    // Opens the address as the parser wrote it out, so what was checked is what gets opened, not
    // the raw text.
    if (!open_address(allowed->href())) {
        return std::unexpected(std::string("external_open_failed"));
    }
    return nullptr;
}

dispatcher::Reply open_account_section(const app_state::AppState& state,
                                       const nlohmann::ordered_json& args) {
    // The section and the stored sign-in are checked first, so a call that cannot succeed ends
    // without asking the service for a ticket.
    auto fragment = account_section_fragment(args.value("section", std::string()));
    if (!fragment) {
        return std::unexpected(std::string("unknown_account_section"));
    }
    const auto settings = state.settings_copy();
    if (!settings.profile_token) {
        return std::unexpected(std::string("desktop_login_required"));
    }
    auto client = backend_client::BackendClient::create();
    // Waits at most five seconds. The client, base address and token are captured by value because
    // the request may outlast the wait. An empty outer result is the timeout; an inner error is
    // the service's or the request's.
    auto ticket = runtime::with_timeout(
        std::chrono::seconds(5),
        [client, base = settings.backend_base_url, token = *settings.profile_token](
            cancel::CancelToken cancel) { return client.create_web_ticket(base, token, cancel); });
    if (!ticket) {
        return std::unexpected(std::string("desktop_login_timeout"));
    }
    if (!*ticket) {
        return std::unexpected(ticket->error().display());
    }
    // For "devices" and a ticket T the part after the page is
    // "#ticket=T&view=overview&panel=devices". Being a fragment, it is not part of the request a
    // browser sends for the page.
    const std::string address =
        std::string(kAccountPage) + "#ticket=" + **ticket + "&" + std::string(*fragment);
    if (!open_address(address)) {
        return std::unexpected(std::string("account_open_failed"));
    }
    return nullptr;
}

}  // namespace

void register_link_commands(dispatcher::Dispatcher& commands, const CommandContext& context) {
    commands.set_handler("open_external_url", open_external_url);
    commands.set_handler("open_account_section",
                         [state = context.state](const nlohmann::ordered_json& args) {
                             return open_account_section(state, args);
                         });
}

}  // namespace zilvo::commands
