/*
 * Makes and checks session ids that prove themselves: connection, binding and nonce stand in the
 * id in clear, followed by an HMAC over them, so a check needs the key but no stored session.
 * Making and checking both go through session_mac, which keeps the signed text the same on both
 * sides. GET and DELETE share one coroutine that authenticates first and then answers 405.
 */
#include "mcp/sessions.hpp"

#include "device/device_link.hpp"
#include "mcp/auth.hpp"
#include "util/crypto.hpp"
#include "util/ulid.hpp"

#include <array>

namespace korvane {
namespace {

// Leads each id and is covered by the MAC, so changing it makes session_valid refuse the ids
// already handed out.
constexpr std::string_view format_version = "s1";

// Takes its arguments by value so that the coroutine frame keeps them alive across the wait; the
// two handlers are plain functions that have returned by then.
http::net::awaitable<http::Response> no_stream_after_auth(std::shared_ptr<const RelayState> state,
                                                          http::Request request) {
  auto authenticated = co_await authenticate(*state, request);
  if (!authenticated.ok()) co_return std::move(authenticated).error();
  co_return http::empty_response(http::Status::method_not_allowed);
}

}  // namespace

std::string session_mac(const SessionKey& key, std::string_view connection, std::string_view epoch,
                        std::string_view nonce) {
  std::string text;
  text.reserve(format_version.size() + connection.size() + epoch.size() + nonce.size() + 3);
  text.append(format_version).append(".").append(connection).append(".").append(epoch).append(".").append(nonce);
  return lower_hex(hmac_sha256(key, text));
}

std::string new_session_id(const SessionKey& key, std::string_view connection, std::string_view epoch) {
  const std::string nonce = new_ulid();
  return std::string(format_version) + "." + std::string(connection) + "." + std::string(epoch) + "." + nonce + "." +
         session_mac(key, connection, epoch, nonce);
}

bool session_valid(const SessionKey& key, std::string_view session_id, std::string_view connection,
                   std::string_view epoch) {
  std::array<std::string_view, 5> parts;
  std::size_t count = 0;
  // A sixth part is refused at once and too few are caught by the count below: "s1.c.e.n" gives
  // four and fails. A connection or epoch containing a dot would shift the parts, so neither may
  // hold one.
  for (std::size_t start = 0;;) {
    const auto dot = session_id.find('.', start);
    if (count == parts.size()) return false;
    parts[count++] = session_id.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The offline allowance goes one way: an instance-bound id passes while the device has no link,
  // but an id bound to "offline" fails once the epoch is a link's binding.
  const bool bound_now =
      parts[2] == epoch || (epoch == offline_binding && parts[2].starts_with(instance_binding_prefix));
  if (count != parts.size() || parts[0] != format_version || parts[1] != connection || !bound_now) return false;
  // The MAC is recomputed over the id's own binding, not `epoch`, because the two differ when an
  // instance-bound session is checked offline.
  return constant_time_equal(session_mac(key, parts[1], parts[2], parts[3]), parts[4]);
}

http::net::awaitable<http::Response> handle_get(std::shared_ptr<const RelayState> state, http::Request request) {
  return no_stream_after_auth(std::move(state), std::move(request));
}

http::net::awaitable<http::Response> handle_delete(std::shared_ptr<const RelayState> state, http::Request request) {
  return no_stream_after_auth(std::move(state), std::move(request));
}

}  // namespace korvane
