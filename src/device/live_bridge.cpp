#include "device/live_bridge.hpp"

#include "util/jsonrpc.hpp"
#include "util/log.hpp"

namespace korvane {

std::optional<std::string> live_token(const RelayState& state, std::string_view connection, bool force_fresh) {
  if (force_fresh) return std::nullopt;
  return state.local->live_caches.credential(connection, state.clock->now());
}

boost::json::value web_reply(const boost::json::value& id, const RelayState& state, const Grant& grant) {
  if (!live_token(state, grant.connection, false)) {
    return jsonrpc_error(id, -32000,
                         "Korvane couldn't confirm this connection just now. Try again in a moment; if it keeps "
                         "happening, disconnect and reconnect Korvane in this app.",
                         "live_unavailable");
  }
  // The relay has no client for the Live service, so a credential alone gets no answer.
  log_line("live unreachable: this relay has no Live service client");
  return jsonrpc_error(id, -32000, "Korvane Live didn't answer. Try again in a moment.", "live_unavailable");
}

}  // namespace korvane
