#pragma once

// The servers every account of the substitute service sees, and the managed sing-box
// configuration of each of their transports.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace zilvo::test_service::catalog {

// The profile's "servers" array: two servers with two transports each, in profile key order.
const nlohmann::ordered_json& servers();

// The managed configuration for a server code and a transport query value ("auto" takes the
// server's first transport). Nothing when there is no such server or transport; `problem` then
// says which.
std::optional<nlohmann::ordered_json> managed_config(const std::string& server_code,
                                                     const std::string& transport,
                                                     std::string& problem);

}  // namespace zilvo::test_service::catalog
