/*
 * Builds the JSON-RPC error that tells a live-only client to retry shortly, then to reconnect,
 * marked "live_unavailable" and carrying the request's id.
 */
#include "device/live_bridge.hpp"

#include "util/jsonrpc.hpp"

namespace korvane {

boost::json::value live_unconfirmed_reply(const boost::json::value& id) {
  return jsonrpc_error(id, -32000,
                       "Korvane couldn't confirm this connection just now. Try again in a moment; if it keeps "
                       "happening, disconnect and reconnect Korvane in this app.",
                       "live_unavailable");
}

}  // namespace korvane
