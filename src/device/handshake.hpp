#pragma once

#include "device/device_link.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Makes sure the device has been through the MCP handshake on this link before a request from a
// client that never sends "initialize" reaches it. The first caller sends the relay's own
// "initialize" and, once it is answered, "notifications/initialized"; callers that come while it
// is under way wait for it, each at most `wait`. The device's answer when this call made the
// handshake, so that it can be saved as a client's would be.
boost::asio::awaitable<std::optional<boost::json::value>> ensure_handshake(std::shared_ptr<DeviceLink> link,
                                                                           std::chrono::milliseconds wait);

// Whether the device has been through the handshake on this link.
bool handshake_done(DeviceLink& link);

// Notes a client's "initialize" that the device answered on this link: no handshake of the
// relay's is needed there any more.
void note_client_handshake(DeviceLink& link, const boost::json::value& answer);

// The "serverInfo" the device gave on this link, as JSON text, or empty.
std::string handshake_server_info(DeviceLink& link);

// The error frame that answers a request the device sent, or nothing when the text is not one.
std::optional<std::string> device_request_refusal(std::string_view text);

}  // namespace korvane
