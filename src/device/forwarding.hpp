#pragma once

#include "relay/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

enum class DeviceOutcome {
  answered,       // the device's reply, its id set back to the client's
  timed_out,      // no reply within the wait; the request is no longer pending
  not_delivered,  // no link, or the frame could not be sent
  link_gone,      // the link ended while the request waited: it may have run
};

struct DeviceReply {
  DeviceOutcome outcome;
  boost::json::value answer;
};

// The device's live link, if it has one.
std::optional<DeviceLink> device_link(const RelayState& state, std::string_view device_id);

// Forwards a JSON-RPC request (an object with an "id") under a fresh relay id and waits for the
// reply. `owner` is the connection the request belongs to. The device's link is looked up when
// this is called (so `state` and `device_id` need not outlive the call); the sending and the wait
// happen when the result is awaited.
boost::asio::awaitable<DeviceReply> request_device(const RelayState& state, std::string_view device_id,
                                                   std::string owner, boost::json::value message);

// Sends a notification to the device; false when there is no link or the send failed. The link
// is looked up when this is called, as for `request_device`.
boost::asio::awaitable<bool> forward_to_device(const RelayState& state, std::string_view device_id,
                                               boost::json::value message);

// The relay id of the request of `owner` whose client id is `original_id` (same JSON type and
// value), if it is still waiting.
std::optional<std::string> pending_relay_id(const RelayState& state, std::string_view device_id,
                                            std::string_view owner, const boost::json::value& original_id);

}  // namespace korvane
