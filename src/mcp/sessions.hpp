#pragma once

#include "http/response.hpp"
#include "live/relay_state.hpp"

#include <string>
#include <string_view>

namespace korvane {

// 64 lower-case hex characters of HMAC-SHA-256 over "s1.{connection}.{epoch}.{nonce}".
std::string session_mac(const SessionKey& key, std::string_view connection, std::string_view epoch,
                        std::string_view nonce);

// "s1.{connection}.{epoch}.{nonce}.{mac}" with a fresh nonce.
std::string new_session_id(const SessionKey& key, std::string_view connection, std::string_view epoch);

// Whether this relay made the id for this connection and the device's current epoch.
bool session_valid(const SessionKey& key, std::string_view session_id, std::string_view connection,
                   std::string_view epoch);

// GET and DELETE /mcp: the relay has no event stream and ends no session on request.
http::net::awaitable<http::Response> handle_get(std::shared_ptr<const RelayState> state, http::Request request);
http::net::awaitable<http::Response> handle_delete(std::shared_ptr<const RelayState> state, http::Request request);

}  // namespace korvane
