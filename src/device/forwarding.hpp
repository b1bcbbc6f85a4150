#pragma once

#include "device/client_departure.hpp"
#include "live/device_links.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

enum class DeviceOutcome {
  answered,       // the device's reply, its id set back to the client's
  timed_out,      // no reply within the wait; the request is no longer pending
  not_delivered,  // the frame could not be sent
  link_gone,      // the link ended while the request waited: it may have run
  client_left,    // the client went away first; a request the device had is cancelled there
};

// What the caller of a request does with its answer: reads it, or only passes its text on.
enum class AnswerUse { read, pass_on };

struct DeviceReply {
  DeviceOutcome outcome;
  // The answer as the device wrote it, with the client's id in place of the relay's.
  std::string text{};
  // Whether it is an error by `is_error_reply`'s rules.
  bool is_error = false;
  // The text parsed, for a caller that reads the answer; null otherwise.
  boost::json::value answer{};
};

// Forwards a JSON-RPC request (an object with an "id") over the link under a fresh relay id and
// waits up to `wait` for the reply. `owner` is the connection the request belongs to. When
// `departure` announces that the client left, the request stops waiting and the device is sent
// "notifications/cancelled" for it.
boost::asio::awaitable<DeviceReply> request_device(std::shared_ptr<DeviceLink> link, std::string owner,
                                                   boost::json::value message, std::chrono::milliseconds wait,
                                                   std::shared_ptr<ClientDeparture> departure = nullptr,
                                                   AnswerUse use = AnswerUse::read);

// Sends a notification over the link; false when the send failed.
boost::asio::awaitable<bool> notify_device(std::shared_ptr<DeviceLink> link, boost::json::value message);

// Passes a "notifications/cancelled" message on to the device for the request it knows as
// `relay_id`; false when the send failed.
boost::asio::awaitable<bool> cancel_on_device(std::shared_ptr<DeviceLink> link, boost::json::value cancellation,
                                              std::string relay_id);

// The relay id of the request of `owner` whose client id is `original_id` (same JSON type and
// value), if it is still waiting on the link.
std::optional<std::string> pending_relay_id(DeviceLink& link, std::string_view owner,
                                            const boost::json::value& original_id);

}  // namespace korvane
