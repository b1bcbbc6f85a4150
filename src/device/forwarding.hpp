#pragma once

#include "device/client_departure.hpp"
#include "device/device_link.hpp"
#include "live/device_links.hpp"

#include <boost/asio/any_io_executor.hpp>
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

// A request handed to the device under its relay id, whose reply lands on the runtime it was sent
// for.
struct SentRequest {
  std::shared_ptr<DeviceLink> link;
  std::string relay_id;
  std::shared_ptr<ReplySlot> slot;
};

// Hands a JSON-RPC request (an object with an "id") over the link under a fresh relay id, from any
// thread; its reply is awaited on `reply_runtime`. None when the link sends no more. `owner` is the
// connection the request belongs to.
std::optional<SentRequest> send_request(std::shared_ptr<DeviceLink> link, std::string owner,
                                        boost::json::value message, const boost::asio::any_io_executor& reply_runtime);

// Waits up to `wait` for the reply of a request sent for this runtime. When `departure` announces
// that the client left, the request stops waiting and the device is sent "notifications/cancelled"
// for it.
boost::asio::awaitable<DeviceReply> await_reply(SentRequest sent, std::chrono::milliseconds wait,
                                                std::shared_ptr<ClientDeparture> departure, AnswerUse use);

// Forwards a JSON-RPC request over the link and waits up to `wait` for the reply, as the two above
// do, on the caller's runtime. A client that left already has nothing sent.
boost::asio::awaitable<DeviceReply> request_device(std::shared_ptr<DeviceLink> link, std::string owner,
                                                   boost::json::value message, std::chrono::milliseconds wait,
                                                   std::shared_ptr<ClientDeparture> departure = nullptr,
                                                   AnswerUse use = AnswerUse::read);

// Sends a notification over the link; false when the link sends no more.
bool notify_device(DeviceLink& link, const boost::json::value& message);

// Passes a "notifications/cancelled" message on to the device for the request it knows as
// `relay_id`; false when the link sends no more.
bool cancel_on_device(DeviceLink& link, boost::json::value cancellation, std::string relay_id);

// The relay id of the request of `owner` whose client id is `original_id` (same JSON type and
// value), if it is still waiting on the link.
std::optional<std::string> pending_relay_id(DeviceLink& link, std::string_view owner,
                                            const boost::json::value& original_id);

}  // namespace korvane
