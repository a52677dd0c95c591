#pragma once

// The protect/unprotect pair under the secret store: bound to the current user, no extra
// entropy, never interactive. Windows uses DPAPI; elsewhere a secret box under a random per-user
// key kept outside the data folder, as DPAPI keeps its own key material.

#include <optional>
#include <string>
#include <string_view>

namespace zilvo::secret_protect {

// None when protection failed.
std::optional<std::string> protect(std::string_view clear);
// None when the blob is damaged or was made for another user.
std::optional<std::string> unprotect(std::string_view blob);

}  // namespace zilvo::secret_protect
