#pragma once

#include "http/response.hpp"
#include "live/relay_state.hpp"

#include <string>
#include <string_view>

namespace korvane {

// What a session id names of its device, besides a link's binding (see `session_binding`): that the
// device had no link, or that the connection reaches only the Live service.
inline constexpr std::string_view offline_binding = "offline";
inline constexpr std::string_view live_only_binding = "web";

// 64 lower-case hex characters of HMAC-SHA-256 over "s1.{connection}.{epoch}.{nonce}".
std::string session_mac(const SessionKey& key, std::string_view connection, std::string_view epoch,
                        std::string_view nonce);

// "s1.{connection}.{epoch}.{nonce}.{mac}" with a fresh nonce.
std::string new_session_id(const SessionKey& key, std::string_view connection, std::string_view epoch);

// Whether this relay made the id for this connection and what the device is bound to now: its
// link's binding, or `offline_binding` while it has no link. A session bound to the device's
// instance outlives its links and the gaps between them, since the same process may link again;
// it ends once the device links from another process.
bool session_valid(const SessionKey& key, std::string_view session_id, std::string_view connection,
                   std::string_view epoch);

// GET and DELETE /mcp: the relay has no event stream and ends no session on request.
http::net::awaitable<http::Response> handle_get(std::shared_ptr<const RelayState> state, http::Request request);
http::net::awaitable<http::Response> handle_delete(std::shared_ptr<const RelayState> state, http::Request request);

}  // namespace korvane
