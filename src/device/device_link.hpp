#pragma once

#include "device/reply_slot.hpp"
#include "live/device_links.hpp"
#include "live/reply_digests.hpp"
#include "util/keyed_hash.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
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

// The TCP stream under a device's WebSocket. Ending the link does not wait for the device to
// close its side: a device that broke the protocol could otherwise hold the link, and the requests
// waiting on it, for as long as it liked.
class DeviceTcpStream : public boost::beast::tcp_stream {
 public:
  explicit DeviceTcpStream(boost::beast::tcp_stream&& stream) : boost::beast::tcp_stream(std::move(stream)) {}
};

// Found by argument-dependent lookup when the WebSocket layer tears a device link down.
template <typename TeardownHandler>
void async_teardown(boost::beast::role_type, DeviceTcpStream& stream, TeardownHandler&& handler) {
  boost::system::error_code ignored;
  stream.socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
  boost::asio::post(stream.get_executor(), boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler),
                                                                           boost::system::error_code{}));
}

using DeviceSocket = boost::beast::websocket::stream<DeviceTcpStream>;

// The sending side of a device's socket. Every frame is written whole, one at a time, in the
// order the senders asked; all of this happens on the socket's runtime.
struct DeviceSink {
  DeviceSink(DeviceSocket device_socket, std::chrono::milliseconds time_limit);

  DeviceSocket socket;
  // Holds one token while a frame is being written: a FIFO lock for the writers. A channel of
  // `void()` only counts its tokens; one that carries values keeps a queue, allocated up front.
  boost::asio::experimental::channel<void()> write_turn;
  // The frame being written must be taken by the device before `write_deadline`. The watchdog
  // waits for the deadline of the write that armed it and, if a later write is in progress then,
  // waits again: a busy link sets its timer once per time limit, not once per frame.
  std::chrono::milliseconds send_time_limit;
  std::optional<std::chrono::steady_clock::time_point> write_deadline;
  boost::asio::steady_timer write_watchdog;
  bool watchdog_waiting = false;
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
