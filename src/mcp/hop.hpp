#pragma once

#include "http/response.hpp"
#include "live/relay_state.hpp"
#include "util/result.hpp"

namespace korvane {

// Why a request passed on to another relay got no answer from it: it never reached that relay, or
// it may have, and may have been carried out there.
enum class HopFailure { unreachable, lost };

// Passes an authenticated POST /mcp on to the relay that holds its device, signed with this
// address's hop key; that relay's answer, or why there is none. Only the header fields the holder
// acts on go along. The request is kept, to be passed on elsewhere when it never reached the holder.
http::net::awaitable<Result<http::Response, HopFailure>> pass_to_holder(const RelayState& state, RemoteHolder holder,
                                                                        const http::Request& request);

// What of a call goes to its holder: the method, target and body, and the header fields the holder
// reads (credentials, session, the caller's address, what the message says of itself) unless the
// client named them in Connection.
http::Request request_for_holder(const http::Request& request);

// POST /mcp on the hop listener: a request whose signature holds, seen for the first time, comes
// from another relay of this address and is trusted as such; any other is refused with 401.
http::net::awaitable<http::Response> handle_hop_post(std::shared_ptr<const RelayState> state, http::Request request);

}  // namespace korvane
