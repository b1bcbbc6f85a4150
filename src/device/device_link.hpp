#pragma once

#include "device/device_stream.hpp"
#include "device/reply_slot.hpp"
#include "live/device_links.hpp"
#include "live/reply_digests.hpp"
#include "util/keyed_hash.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

using DeviceSocket = boost::beast::websocket::stream<DeviceTcpStream>;

// The sending side of a device's socket: whole frames, in the order the senders handed them over,
// from any thread (see `DeviceTcpStream`).
struct DeviceSink {
  DeviceSink(boost::beast::tcp_stream stream, std::chrono::milliseconds send_time_limit)
      : socket(std::move(stream), send_time_limit) {}

  DeviceSocket socket;
};

// A forwarded request waiting for its reply, under its relay request id.
struct PendingRequest {
  std::string owner;
  boost::json::value original_id;
  ReplySender reply;
};

struct PendingRequests {
  std::mutex mutex;
  KeyedMap<std::string, PendingRequest> entries;
};

// Whether the device has been through the MCP handshake on this link, by a client's "initialize"
// or by the relay's own for clients that skip it, and who waits for the relay's while it runs.
struct DeviceHandshake {
  enum class State { none, under_way, done };

  std::mutex mutex;
  State state = State::none;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> waiting;
  // The "serverInfo" of the device's answer as JSON text, written once for every answer that adds it;
  // empty until the device gave one on this link.
  std::string server_info;
};

// Whether a link takes new calls. A departing link belongs to a relay that drains: its device is
// asked to link anew, and the link closes with 1001 ("going away") once its calls are answered. A
// replaced link was taken over by a newer link of its device: it takes no new call, finishes the
// calls it carries, then closes. Either way a link leaves `open` once, and never comes back to it.
enum class LinkState { open, departing, replaced };

// The MCP sessions of a device are bound to the process behind its links when the device names one
// (its instance), so that they survive a new link of the same process; otherwise to the link.
inline constexpr std::string_view instance_binding_prefix = "i-";
std::string session_binding(std::string_view epoch, const std::optional<std::string>& instance);

// One live connection of a device, registered under its device id.
struct DeviceLink {
  DeviceLink(std::shared_ptr<DeviceSink> device_sink, std::string binding)
      : sink(std::move(device_sink)), session_binding(std::move(binding)) {}

  std::shared_ptr<DeviceSink> sink;
  // What the MCP sessions made over this link are bound to.
  const std::string session_binding;
  PendingRequests pending;
  std::atomic<LinkState> state{LinkState::open};
  DeviceHandshake handshake;
  // Requests of clients of the newer revision waiting on this link: requests the device sends
  // meanwhile are answered with an error, as those clients cannot be asked.
  std::atomic<int> modern_requests_waiting{0};
  LinkAnswerNotes answer_notes;
};

}  // namespace korvane
