#pragma once

// The tunnel inbound of the fake core. Inside a private network namespace that a test made and
// named (ZILVO_FAKE_CORE_PRIVATE_NETWORK holds that namespace, and this process must be in it,
// under a user namespace of its own) it creates a real TUN adapter with the inbound's name,
// gateway address and routes, so route checks and the clean-up act on a real device. Anywhere
// else it only logs what it would do: the host's network is never touched.

#include <string>

#include "core_config.hpp"
#include "core_server.hpp"

namespace zilvo::fake_core {

struct TunnelScript {
    bool routes = true;    // false: the adapter comes up without its routes
    bool persist = false;  // true: the adapter outlives the core (as a crashed driver leaves it)
};

// Brings the adapter up; the error is the core's start-failure text. The adapter lives as long as
// the process unless `persist`.
std::expected<void, std::string> open_tunnel(const Inbound& in, const TunnelScript& script,
                                             Log& log);

// Whether this process is in a test's private network namespace.
bool in_private_network();

}  // namespace zilvo::fake_core
