#pragma once

#include "http/response.hpp"
#include "live/relay_state.hpp"
#include "util/result.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

inline constexpr std::uint64_t code_attempts_per_address = 20;
inline constexpr std::chrono::seconds code_attempt_window{600};
// The longest redirect back to the app: most proxies refuse a longer response header.
inline constexpr std::size_t max_redirect_location_bytes = 8'192;
// When to try again after a client's metadata document could not be read for a passing reason.
inline constexpr std::chrono::seconds document_retry_after{10};

// GET /authorize: checks the request and shows the consent page.
http::net::awaitable<http::Response> handle_authorize_get(std::shared_ptr<const RelayState> state,
                                                          http::Request request);
// POST /authorize: redeems the typed pairing code and sends the browser back to the app.
http::net::awaitable<http::Response> handle_authorize_post(std::shared_ptr<const RelayState> state,
                                                           http::Request request);
// GET /authorize/complete: there is no account sign-in to complete in this build.
http::net::awaitable<http::Response> handle_authorize_complete(http::Request request);

// The URI with the pairs appended as a query (values percent-encoded), or the 400 that says why
// it cannot be a Location header.
Result<std::string, http::Response> redirect_location(
    std::string_view redirect_uri, const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

// 302 to that location, or 400 with the reason.
http::Response redirect_with_query(std::string_view redirect_uri,
                                   const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

}  // namespace korvane
