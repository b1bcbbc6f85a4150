#pragma once

#include "http/response.hpp"
#include "store/relay_state.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

inline constexpr std::uint64_t code_attempts_per_address = 20;
inline constexpr std::chrono::seconds code_attempt_window{600};

// GET /authorize: checks the request and shows the consent page.
http::net::awaitable<http::Response> handle_authorize_get(RelayState state, http::Request request);
// POST /authorize: redeems the typed pairing code and sends the browser back to the app.
http::net::awaitable<http::Response> handle_authorize_post(RelayState state, http::Request request);
// GET /authorize/complete: there is no account sign-in to complete in this build.
http::net::awaitable<http::Response> handle_authorize_complete(http::Request request);

// 302 to the URI with the pairs appended as a query (values percent-encoded), or 400 when the
// result cannot be a Location header.
http::Response redirect_with_query(std::string_view redirect_uri,
                                   const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

}  // namespace korvane
