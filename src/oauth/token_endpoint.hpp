#pragma once

#include "http/response.hpp"
#include "store/relay_state.hpp"

namespace korvane {

// POST /token: the authorization-code grant with PKCE S256.
http::net::awaitable<http::Response> handle_token(RelayState state, http::Request request);

}  // namespace korvane
