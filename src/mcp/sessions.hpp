#pragma once

#include "http/response.hpp"
#include "oauth/records.hpp"
#include "relay/state.hpp"

#include <string>
#include <string_view>

namespace korvane {

inline constexpr std::size_t sessions_per_account = 4;
inline constexpr std::chrono::seconds session_idle_time{1'800};

// 64 lower-case hex characters of HMAC-SHA-256 over "s1.{connection}.{epoch}.{nonce}".
std::string session_mac(const SessionKey& key, std::string_view connection, std::string_view epoch,
                        std::string_view nonce);

// "s1.{connection}.{epoch}.{nonce}.{mac}" with a fresh nonce.
std::string new_session_id(const SessionKey& key, std::string_view connection, std::string_view epoch);

// Whether this relay made the id for this connection and the device's current epoch.
bool session_valid(const SessionKey& key, std::string_view session_id, std::string_view connection,
                   std::string_view epoch);

// At "initialize": drops the connection's own and the idle sessions of the account, then
// answers whether fewer than four remain.
bool admit_session(const RelayState& state, const Grant& grant);

// Notes that the session was used (or issued) now.
void record_session_use(const RelayState& state, const Grant& grant, const std::string& session_id);

// GET and DELETE /mcp: the relay has no event stream and ends no session on request.
http::net::awaitable<http::Response> handle_get(RelayState state, http::Request request);
http::net::awaitable<http::Response> handle_delete(RelayState state, http::Request request);

}  // namespace korvane
