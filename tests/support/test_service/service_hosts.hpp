#pragma once

// The service's fixed addresses and the few fixed values it checks. The client's built-in
// constants must be these exact texts; the substitute service's certificate covers every host.

#include <array>
#include <string_view>

namespace zilvo::test_service::hosts {

// Application host: the API base, the account web page and the release manifest live here.
inline constexpr std::string_view kAppHost = "app.zilvo.example";
inline constexpr std::string_view kApiBase = "https://app.zilvo.example";
inline constexpr std::string_view kAccountPage = "https://app.zilvo.example/account/desktop-login";
inline constexpr std::string_view kUpdateManifestBase = "https://app.zilvo.example/api/app/updates";

// Web domain and its www alias; installers are offered under "/desktop/" on the web domain.
inline constexpr std::string_view kWebDomain = "zilvo.example";
inline constexpr std::string_view kWebWwwHost = "www.zilvo.example";
inline constexpr std::string_view kDownloadBase = "https://zilvo.example/desktop/";

// Every host the service answers on (and the only download hosts an installer URL may name).
inline constexpr std::array<std::string_view, 3> kServiceHosts = {kAppHost, kWebDomain,
                                                                  kWebWwwHost};

// The messenger: its public link host and the two accounts the client may open.
inline constexpr std::string_view kMessengerHost = "t.me";
inline constexpr std::string_view kBotPath = "/zilvo_vpn_bot";
inline constexpr std::string_view kSupportPath = "/zilvo_support";
inline constexpr std::string_view kBotUrl = "https://t.me/zilvo_vpn_bot";
inline constexpr std::string_view kSupportUrl = "https://t.me/zilvo_support";

// Label hashed ahead of the installation id and the public key in a scheme-2 device fingerprint.
inline constexpr std::string_view kFingerprintLabel = "zilvo-device-fp-v2:";
static_assert(kFingerprintLabel.size() == 19 && kFingerprintLabel.back() == ':');

}  // namespace zilvo::test_service::hosts
