#include "device/socket_task.hpp"

#include "device/device_sink.hpp"
#include "http/types.hpp"
#include "mcp/jsonrpc.hpp"
#include "oauth/store.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "util/ulid.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/json/object.hpp>

namespace korvane {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

constexpr std::string_view control_key = "korvane_relay_control";
// A read buffer grown past this by a large message is given back once the message is handled.
constexpr std::size_t idle_read_buffer_bytes = 16 * 1024;

void register_link(const RelayState& state, const std::string& device_id, const DeviceLink& link) {
  Local& local = *state.local;
  std::lock_guard lock(local.mutex);
  auto [entry, first] = local.devices.try_emplace(device_id, link);
  if (!first) {
    fire_close_signal(entry->second);
    entry->second = link;
  }
}

void unregister_link(const RelayState& state, const std::string& device_id, const std::string& epoch) {
  Local& local = *state.local;
  std::lock_guard lock(local.mutex);
  const auto entry = local.devices.find(device_id);
  if (entry != local.devices.end() && entry->second.epoch == epoch) local.devices.erase(entry);
}

std::optional<PendingRequest> take_pending(PendingRequests& pending, std::string_view relay_id) {
  std::lock_guard lock(pending.mutex);
  const auto entry = pending.entries.find(relay_id);
  if (entry == pending.entries.end()) return std::nullopt;
  PendingRequest request = std::move(entry->second);
  pending.entries.erase(entry);
  return request;
}

bool is_pairing_request(const boost::json::value& message) {
  if (!message.is_object()) return false;
  const auto* control = message.get_object().if_contains(control_key);
  return control != nullptr && control->is_string() && control->get_string() == "pair_start";
}

// Handles one text frame; true when it asks for a pairing code.
bool handle_text_frame(std::string_view text, PendingRequests& pending, const std::string& device_id) {
  boost::system::error_code error;
  boost::json::value message = parse_json(text, error);
  if (error) {
    log_line("device ", outside(device_id), " sent a non-JSON message; ignoring");
    return false;
  }
  if (is_pairing_request(message)) return true;

  const boost::json::value* id = message.is_object() ? message.get_object().if_contains("id") : nullptr;
  if (id == nullptr) {
    log_line("device ", outside(device_id), " sent a message with no id; dropping");
    return false;
  }
  const std::string_view key = id->is_string() ? std::string_view(id->get_string()) : std::string_view{};
  auto request = take_pending(pending, key);
  if (!request) {
    log_line("device ", outside(device_id), " response for unknown/expired id ", outside(key), "; dropping");
    return false;
  }
  if (text.size() > max_device_reply_bytes) {
    log_line("device ", outside(device_id), " response of ", text.size(), " bytes is over the 1 MB cap");
    request->reply.send(jsonrpc_error(std::move(request->original_id), -32000,
                                      "The answer was larger than the relay carries (1 MB). Ask for less at once.",
                                      "message_too_large"));
    return false;
  }
  message.get_object()["id"] = std::move(request->original_id);
  request->reply.send(std::move(message));
  return false;
}

std::string pairing_code_message(const std::string& code) {
  boost::json::object message;
  message[control_key] = "pairing_code";
  message["pairing_code"] = code;
  message["expires_in"] = pairing_lifetime.count();
  return write_json(message);
}

bool is_end_of_stream(const boost::system::error_code& error) {
  return error == websocket::error::closed || error == net::error::eof;
}

}  // namespace

net::awaitable<void> handle_device_socket(std::shared_ptr<DeviceSink> sink, RelayState state, DeviceIdent ident) {
  const std::string& device_id = ident.device_id;
  const DeviceLink link{new_ulid(), sink, std::make_shared<PendingRequests>(), std::make_shared<CloseSignal>()};
  log_line("device ", outside(device_id), " connected");
  register_link(state, device_id, link);

  boost::beast::flat_buffer buffer;
  while (!link.close_signal->fired) {
    auto [error, bytes] = co_await sink->socket.async_read(buffer, http::as_result);
    if (link.close_signal->fired) break;
    if (is_end_of_stream(error)) {
      log_line("device ", outside(device_id), " connection closed");
      break;
    }
    if (error) {
      log_line("device ", outside(device_id), " connection read error: ", error.message());
      break;
    }
    if (sink->socket.got_text()) {
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (handle_text_frame(text, *link.pending, device_id)) {
        co_await send_frame(sink, pairing_code_message(create_pairing(state, ident)));
      }
    }
    buffer.consume(buffer.size());
    if (buffer.capacity() > idle_read_buffer_bytes) buffer.shrink_to_fit();
  }

  fail_pending(*link.pending);
  unregister_link(state, device_id, link.epoch);
}

}  // namespace korvane
