#pragma once

// Helpers shared by the request files of the backend client; not part of its interface.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/http.hpp"

namespace zilvo::backend_client::detail {

inline bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// An answer whose status line arrived. When its body then failed (time-out, cut short), the
// body is empty and `body_error` says why.
struct Answer {
    int status = 0;
    std::string body;
    std::optional<http::Error> body_error;

    bool success() const { return is_success(status); }
};

// What a request reads of an answer's body, by status.
http::BodyRead success_only(int status);        // 2xx whole; no other body is read
http::BodyRead success_or_excerpt(int status);  // 2xx whole; others as an excerpt
http::BodyRead excerpt_of_failure(int status);  // 2xx not read; others as an excerpt

// The transport failure when no answer arrived at all.
std::expected<Answer, http::Error> exchange(const http::Client& client,
                                            const http::Request& request);

void add_bearer(http::Headers& headers, std::string_view token);
void add_device_headers(http::Headers& headers);

// "HTTP 401 Unauthorized".
std::string http_status(int status);

}  // namespace zilvo::backend_client::detail
