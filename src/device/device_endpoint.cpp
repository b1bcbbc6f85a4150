#include "device/device_endpoint.hpp"

#include "device/socket_task.hpp"
#include "http/bearer.hpp"
#include "http/client_identity.hpp"
#include "util/crypto.hpp"
#include "util/task_failure.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <algorithm>

namespace korvane {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using http::Status;

// Holds only until the handshake is done; run_device_link then puts close_time_limit in its place.
constexpr std::chrono::seconds handshake_time_limit{10};
// Once linked, how long the relay waits for a device to answer a close frame, both when the link is
// replaced and when the device broke the protocol; its waiting requests fail when this ends.
constexpr std::chrono::seconds close_time_limit{1};

// The WebSocket layer's own refusal of a request that is not an opening handshake.
std::optional<http::Response> handshake_refusal(const http::Request& request) {
  if (!websocket::is_upgrade(request)) {
    http::Response refusal = http::text_response(Status::upgrade_required,
                                                 "this endpoint takes WebSocket connections only");
    refusal.headers.set(http::bhttp::field::upgrade, "websocket");
    return refusal;
  }
  // The answer names version 13, so a client that speaks several can try again with it.
  if (request[http::bhttp::field::sec_websocket_version] != "13") {
    http::Response refusal = http::text_response(Status::upgrade_required, "unsupported WebSocket version");
    refusal.headers.set(http::bhttp::field::sec_websocket_version, "13");
    return refusal;
  }
  // The key is 16 bytes in base64, which makes 24 characters; only the length is checked here.
  if (request[http::bhttp::field::sec_websocket_key].size() != 24) {
    return http::text_response(Status::bad_request, "invalid Sec-WebSocket-Key");
  }
  return std::nullopt;
}

http::Response unauthorized(std::string text) { return http::text_response(Status::unauthorized, std::move(text)); }

// The process behind the link, when the device names one: letters, digits, "-" and "_", so that it
// reads the same in a session id.
bool is_instance_id(std::string_view text) {
  const auto allowed = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
  };
  return !text.empty() && text.size() <= max_instance_id_bytes && std::ranges::all_of(text, allowed);
}

// The handshake's own task. It ends once the link's task is started, so nothing it held (the
// request, the stream it was handed) stays with the link.
http::net::awaitable<void> run_device_link(http::beast::tcp_stream stream, http::Request request,
                                           std::shared_ptr<const RelayState> state, std::string device_id,
                                           std::optional<std::string> instance) {
  auto sink = std::make_shared<DeviceSink>(std::move(stream), state->device_waits.send);
  DeviceSocket& socket = sink->socket;
  socket.read_message_max(max_device_message_bytes);
  socket.auto_fragment(false);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = handshake_time_limit;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  socket.set_option(timeouts);
  // The handshake's answer names the relay (Beast would name itself and its version) and, like every
  // answer, forbids content sniffing.
  socket.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) {
        response.set(http::bhttp::field::server, "korvane-relay");
        response.set(http::content_type_options, "nosniff");
      }));
  auto [error] = co_await socket.async_accept(request, http::as_result);
  if (error) co_return;
  timeouts.handshake_timeout = close_time_limit;
  socket.set_option(timeouts);
  const auto runtime = socket.get_executor();
  net::co_spawn(runtime,
                handle_device_socket(std::move(sink), std::move(state), std::move(device_id), std::move(instance)),
                LogTaskFailure{"a device link"});
}

}  // namespace

http::net::awaitable<http::Response> handle_device(std::shared_ptr<const RelayState> state, http::Request request) {
  if (auto refusal = handshake_refusal(request)) co_return std::move(*refusal);
  if (request.find(http::bhttp::field::origin) != request.end()) {
    co_return http::text_response(Status::forbidden, "cross-origin browser requests are not supported");
  }
  const auto device_header = request.find("X-Korvane-Device-Id");
  if (device_header == request.end() || !http::is_visible_ascii(device_header->value(), true)) {
    co_return unauthorized("missing X-Korvane-Device-Id header");
  }
  if (device_header->value().size() > max_device_id_bytes) {
    co_return unauthorized("X-Korvane-Device-Id is longer than " + std::to_string(max_device_id_bytes) + " bytes");
  }
  const std::string device_id(device_header->value());
  const auto secret = bearer(request);
  if (!secret) co_return unauthorized("missing or invalid bearer token");
  std::optional<std::string> instance;
  if (const auto instance_header = request.find(instance_header_name); instance_header != request.end()) {
    if (!is_instance_id(instance_header->value())) {
      co_return http::text_response(Status::bad_request, "X-Korvane-Device-Instance must be 1 to " +
                                                             std::to_string(max_instance_id_bytes) +
                                                             " letters, digits, '-' or '_'");
    }
    instance = std::string(instance_header->value());
  }

  const std::string caller = address_key(client_address(request));
  const WindowCheck new_ids{{Limit::device_bindings, caller}, new_device_ids_per_address, new_device_id_window};
  const bool may_bind_new = state->live->windows.hit(new_ids, false, state->clock->now());
  DeviceBinding binding;
  try {
    binding = co_await state->backend->bind_device(device_id, sha256(*secret), may_bind_new);
  } catch (const StoreUnavailable&) {
    co_return http::retry_after(
        http::text_response(Status::service_unavailable, "the relay cannot store this device's binding right now"),
        store_retry_after);
  }
  switch (binding) {
    case DeviceBinding::other_secret:
      co_return unauthorized("this device id is already registered with a different secret");
    case DeviceBinding::not_bound:
      state->metrics->rate_limited.add(WindowKind::device_binding);
      co_return http::too_many_requests("too many new device ids from this address; try again later",
                                        new_device_id_window);
    case DeviceBinding::bound_now:
      state->live->windows.hit(new_ids, true, state->clock->now());
      break;
    case DeviceBinding::known:
      break;
  }

  http::Response upgrade;
  upgrade.upgrade = [state, request = std::move(request), device_id, instance](http::beast::tcp_stream stream) {
    return run_device_link(std::move(stream), request, state, device_id, instance);
  };
  co_return upgrade;
}

}  // namespace korvane
