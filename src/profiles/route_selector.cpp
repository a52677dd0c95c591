/*
 * Ranks the profile's servers and transports by additive scores, where the lower sum wins, and
 * turns the best into routes. RouteSelector::build_attempts yields a short list to try in turn,
 * going through build_auto_attempts or build_server_attempts depending on whether the server code
 * is "auto". RouteSelector::select yields a single route through select_from_profile, which uses
 * the same scores and filters but picks a server first and then a transport on it. No state is
 * kept between calls, so equal inputs give equal routes.
 */
#include "profiles/route_selector.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "support/text.hpp"

namespace zilvo::route_selector {
namespace {

constexpr std::string_view kAuto = "auto";

// An absent health counts as up. An unknown text is not down either; it stays selectable but costs
// 500 in the scores.
bool health_is_down(const std::optional<std::string>& health) {
    return health && (*health == "maintenance" || *health == "offline");
}

// Scores are 32-bit sums that wrap on overflow; unsigned arithmetic keeps that well defined.
std::int32_t wrap_sum(std::initializer_list<std::uint32_t> terms) {
    std::uint32_t sum = 0;
    for (std::uint32_t term : terms) {
        sum += term;
    }
    // The conversion back to signed is modular as well, so a sum of 4294967295 becomes -1.
    return static_cast<std::int32_t>(sum);
}

// Keeps the low 32 bits for wrap_sum, so 4294967301 becomes 5. In the signed overload -5 becomes
// 4294967291, which added to 100 wraps to 95, the same as subtracting 5.
std::uint32_t low_bits(std::uint64_t value) {
    return static_cast<std::uint32_t>(value);
}
std::uint32_t low_bits(std::int64_t value) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
}

// Penalty by transport mode, matched exactly and case-sensitively. Both spellings of a mode share
// one term, so neither is favoured. A mode outside the table costs 120 and ranks behind the listed
// ones when health and priority are equal.
std::uint32_t mode_term(std::string_view mode) {
    struct Row {
        std::string_view mode;
        std::uint32_t term;
    };
    static constexpr Row kModes[] = {
        {"reality", 0},
        {"vless-reality", 0},
        {"vless-encryption", 10},
        {"vless-encryption-finalmask", 10},
        {"ws", 20},
        {"vless-ws-tls", 20},
        {"xhttp", 30},
        {"vless-xhttp-tls", 30},
        {"grpc", 40},
        {"vless-grpc-reality", 40},
        {"hysteria2", 80},
    };
    for (const Row& row : kModes) {
        if (row.mode == mode) {
            return row.term;
        }
    }
    return 120;
}

// The transport id the request insists on. A blank id counts as no pin, and surrounding blanks are
// dropped because the result is compared exactly with transport ids.
std::optional<std::string> pinned_transport_id(const ConnectRequest& request) {
    if (!request.transport_id) {
        return std::nullopt;
    }
    std::string trimmed(text::trim(*request.transport_id));
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return trimmed;
}

// The mode a transport must have, or none for no restriction. A mode named in the request wins
// over the preferred one, and the preferred one applies only to a fixed server. With request mode
// "auto" and preferred "ws", server "de1" is filtered to "ws", while server "auto" is not filtered
// at all.
std::optional<std::string> mode_filter(const ConnectRequest& request,
                                       const std::string& preferred_mode) {
    if (request.transport_mode != kAuto) {
        return request.transport_mode;
    }
    if (request.server_code == kAuto || preferred_mode == kAuto) {
        return std::nullopt;
    }
    return preferred_mode;
}

// Health is part of the match, so when two servers share a code and the first is down, the search
// goes on to the second.
bool matches_fixed_code(const ZilvoServer& server, const std::string& code) {
    return server.code == code && !health_is_down(server.health);
}

SelectedRoute route_of(const ZilvoServer& server, const ZilvoTransport& transport) {
    return SelectedRoute{server.code, transport.id, transport.mode, transport.protocol};
}

// Routes are scored with the figures of the first server bearing their code, so the index keeps
// the first server of each code.
class AttemptScorer {
  public:
    // The index holds views and pointers into the profile, which must stay alive and unchanged
    // while the scorer is in use. try_emplace leaves an existing entry alone, which is what keeps
    // the first server of a code.
    explicit AttemptScorer(const ProfileV2& profile) {
        first_of_code_.reserve(profile.servers.size());
        for (const ZilvoServer& server : profile.servers) {
            first_of_code_.try_emplace(server.code, &server);
        }
    }

    // Sum of server and transport score for one route. An unknown code gives 10000. A transport id
    // not found on the indexed server adds 5000 instead of its own score, which can happen when a
    // later server repeats a code but has other transports; such routes normally sort towards the
    // end.
    std::int32_t score(const SelectedRoute& route) const {
        auto found = first_of_code_.find(route.server_code);
        if (found == first_of_code_.end()) {
            return 10000;
        }
        const ZilvoServer& server = *found->second;
        auto transport =
            std::ranges::find(server.transports, route.transport_id, &ZilvoTransport::id);
        std::uint32_t transport_term =
            transport == server.transports.end()
                ? 5000u
                : static_cast<std::uint32_t>(transport_score(*transport));
        return wrap_sum({static_cast<std::uint32_t>(server_score(server)), transport_term});
    }

  private:
    std::unordered_map<std::string_view, const ZilvoServer*> first_of_code_;
};

RouteSelectionError error(std::string text) {
    return RouteSelectionError{std::move(text)};
}

}  // namespace

// Transports without an enabled flag count as enabled; only an explicit false or a down health
// takes one out.
bool transport_is_serving(const ZilvoTransport& transport) {
    return transport.enabled.value_or(true) && !health_is_down(transport.health);
}

// Looks at health and enabled flags only. The pin and the mode filter come later, so a server that
// passes here can still yield no route.
bool has_live_transport(const ZilvoServer& server) {
    return !health_is_down(server.health) &&
           std::ranges::any_of(server.transports, transport_is_serving);
}

std::int32_t server_score(const ZilvoServer& server) {
    std::uint32_t health = 0;
    if (server.health) {
        health = *server.health == "online" ? 0 : *server.health == "degraded" ? 50 : 500;
    }
    return wrap_sum({
        health,
        server.load ? *server.load : 50u,
        server.latency_ms ? low_bits(*server.latency_ms) : 250u,
        server.sort_order ? low_bits(*server.sort_order) : 999u,
    });
}

// Lower is better, and missing health costs the same as "online". A degraded "grpc" transport
// without a priority scores 150 + 40 + 100 = 290.
std::int32_t transport_score(const ZilvoTransport& transport) {
    std::uint32_t health = 0;
    if (transport.health && *transport.health != "online") {
        health = *transport.health == "degraded" ? 150 : 500;
    }
    std::uint32_t priority =
        transport.priority ? static_cast<std::uint32_t>(*transport.priority) : 100u;
    return wrap_sum({health, mode_term(transport.mode), priority});
}

// Routes of one server, best transport first. A transport must pass the pin and the mode filter
// together. The server's own health is not checked here; build_auto_attempts and build_attempts do
// that before calling.
std::vector<SelectedRoute> build_server_attempts(const ZilvoServer& server,
                                                 const ConnectRequest& request,
                                                 const std::string& preferred_mode) {
    const auto filter = mode_filter(request, preferred_mode);
    const auto pinned = pinned_transport_id(request);

    std::vector<const ZilvoTransport*> kept;
    for (const ZilvoTransport& transport : server.transports) {
        if (transport_is_serving(transport) && (!pinned || transport.id == *pinned) &&
            (!filter || transport.mode == *filter)) {
            kept.push_back(&transport);
        }
    }
    // Stable, so transports with equal scores stay in profile order.
    std::ranges::stable_sort(kept, {}, [](const ZilvoTransport* t) { return transport_score(*t); });

    std::vector<SelectedRoute> routes;
    routes.reserve(kept.size());
    for (const ZilvoTransport* transport : kept) {
        routes.push_back(route_of(server, *transport));
    }
    return routes;
}

// Gathers the routes of each live server and sorts them across servers, so a good transport on one
// server can come ahead of a poor one on a better-scored server.
std::vector<SelectedRoute> build_auto_attempts(const ProfileV2& profile,
                                               const ConnectRequest& request,
                                               const std::string& preferred_mode) {
    std::vector<SelectedRoute> routes;
    for (const ZilvoServer& server : profile.servers) {
        if (has_live_transport(server)) {
            auto own = build_server_attempts(server, request, preferred_mode);
            std::ranges::move(own, std::back_inserter(routes));
        }
    }
    if (routes.size() >= 2) {
        const AttemptScorer scorer(profile);
        // Each score is computed once and kept beside its route, rather than again for every
        // comparison of the sort.
        std::vector<std::pair<std::int32_t, SelectedRoute>> scored;
        scored.reserve(routes.size());
        for (SelectedRoute& route : routes) {
            // Must come before the move below, since the scorer reads the route's code and
            // transport id.
            std::int32_t score = scorer.score(route);
            scored.emplace_back(score, std::move(route));
        }
        std::ranges::stable_sort(scored, {}, &std::pair<std::int32_t, SelectedRoute>::first);
        routes.clear();
        for (auto& entry : scored) {
            routes.push_back(std::move(entry.second));
        }
    }
    return routes;
}

std::expected<std::vector<SelectedRoute>, RouteSelectionError> RouteSelector::build_attempts(
    const ProfileV2& profile, const ConnectRequest& request,
    const DesktopSettings& settings) const {
    const bool automatic = request.server_code == kAuto;
    std::vector<SelectedRoute> routes;
    if (automatic) {
        routes = build_auto_attempts(profile, request, settings.selected_transport_mode);
    } else {
        auto server = std::ranges::find_if(profile.servers, [&](const ZilvoServer& candidate) {
            return matches_fixed_code(candidate, request.server_code);
        });
        if (server != profile.servers.end()) {
            routes = build_server_attempts(*server, request, settings.selected_transport_mode);
        }
    }

    // Repeated routes are told apart by the (server code, transport id) pair itself.
    std::set<std::pair<std::string_view, std::string_view>> seen;
    // Marking and moving are separate passes because seen holds views into the strings of routes;
    // moving a route out during the first pass could invalidate them. For (de, t1), (de, t1), (de,
    // t2) the flags are true, false, true, so the better-placed copy survives.
    std::vector<bool> keep(routes.size());
    for (std::size_t i = 0; i < routes.size(); ++i) {
        keep[i] = seen.emplace(routes[i].server_code, routes[i].transport_id).second;
    }
    std::vector<SelectedRoute> unique;
    for (std::size_t i = 0; i < routes.size(); ++i) {
        if (keep[i]) {
            unique.push_back(std::move(routes[i]));
        }
    }

    // For a fixed server, routes like the last good one go to the front, matching by transport id
    // or by mode; both groups keep their score order. This precedes the cut to kMaxAttempts, so
    // with t1, t2, t3, t4 and only t4 matching, the result is t4, t1, t2.
    if (!automatic && settings.last_good_route) {
        const auto& good = *settings.last_good_route;
        std::ranges::stable_partition(unique, [&](const SelectedRoute& route) {
            return route.server_code == good.server_code &&
                   (route.transport_id == good.transport_id ||
                    route.transport_mode == good.transport_mode);
        });
    }

    if (unique.size() > static_cast<std::size_t>(kMaxAttempts)) {
        unique.resize(kMaxAttempts);
    }
    // Reached for an unknown code, a server that is down, or a pin or mode that no serving
    // transport meets.
    if (unique.empty()) {
        return std::unexpected(error("no available server or transport in profile"));
    }
    return unique;
}

std::expected<SelectedRoute, RouteSelectionError> select_from_profile(
    const ProfileV2& profile, const ConnectRequest& request, const DesktopSettings& settings) {
    const ZilvoServer* chosen = nullptr;
    if (request.server_code == kAuto) {
        // Only a placeholder: the null check on chosen lets the first live server in whatever its
        // score. The strict comparison then keeps the earlier server on a tie.
        std::int32_t best_score = 0;
        for (const ZilvoServer& server : profile.servers) {
            if (!has_live_transport(server)) {
                continue;
            }
            std::int32_t score = server_score(server);
            if (chosen == nullptr || score < best_score) {
                chosen = &server;
                best_score = score;
            }
        }
    } else {
        for (const ZilvoServer& server : profile.servers) {
            if (matches_fixed_code(server, request.server_code)) {
                chosen = &server;
                break;
            }
        }
    }
    if (chosen == nullptr) {
        return std::unexpected(error("no available server in profile"));
    }

    const ZilvoTransport* transport = nullptr;
    // A pinned id decides alone here: the transport must be serving, but neither its mode nor its
    // score is consulted.
    if (const auto pinned = pinned_transport_id(request)) {
        for (const ZilvoTransport& candidate : chosen->transports) {
            if (candidate.id == *pinned && transport_is_serving(candidate)) {
                transport = &candidate;
                break;
            }
        }
    } else {
        const auto filter = mode_filter(request, settings.selected_transport_mode);
        std::int32_t best_score = 0;
        for (const ZilvoTransport& candidate : chosen->transports) {
            if (!transport_is_serving(candidate) || (filter && candidate.mode != *filter)) {
                continue;
            }
            std::int32_t score = transport_score(candidate);
            if (transport == nullptr || score < best_score) {
                transport = &candidate;
                best_score = score;
            }
        }
    }
    if (transport == nullptr) {
        return std::unexpected(error("no supported transport for " + chosen->code));
    }
    return route_of(*chosen, *transport);
}

std::expected<SelectedRoute, RouteSelectionError> RouteSelector::select(
    std::optional<ProfileV2> profile, ConnectRequest request, DesktopSettings settings) const {
    // Checked before anything is read, so a profile not yet loaded gets its own message instead of
    // looking like one without servers.
    if (!profile) {
        return std::unexpected(error("profile is not loaded; refresh profile before connect"));
    }
    return select_from_profile(*profile, request, settings);
}

}  // namespace zilvo::route_selector
