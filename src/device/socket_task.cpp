#include "device/socket_task.hpp"

#include "device/device_frames.hpp"
#include "device/device_sink.hpp"
#include "http/types.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "util/ulid.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/json/object.hpp>

namespace korvane {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;

// A read buffer grown past this by a large message is given back once the message is handled.
constexpr std::size_t idle_read_buffer_bytes = 16 * 1024;
// How many pairing codes one link may ask for in a window; more go unanswered.
constexpr std::uint64_t pairing_requests_per_link = 10;
constexpr std::chrono::seconds pairing_request_window{60};

std::string pairing_code_message(const std::string& code) {
  boost::json::object message;
  message["korvane_relay_control"] = "pairing_code";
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
  const std::string epoch = new_ulid();
  const auto link = std::make_shared<DeviceLink>(sink);
  log_line("device ", outside(device_id), " connected");
  if (auto replaced = state.local->links.attach(device_id, LinkedDevice{epoch, link})) {
    close_replaced(std::move(replaced));
  }
  RelayMetrics& metrics = *state.metrics;
  metrics.links_opened.add();
  try {
    co_await state.registry->claim(device_id, epoch);
  } catch (const StoreUnavailable&) {
    log_line("device ", outside(device_id),
             " is linked here, but the other relays cannot learn it: the store cannot write");
  }

  LinkEnd end = LinkEnd::replaced;
  bool pairing_refused = false;  // logged once each time the link starts being turned away
  boost::beast::flat_buffer buffer;
  while (!link->replaced) {
    auto [error, bytes] = co_await sink->socket.async_read(buffer, http::as_result);
    if (link->replaced) break;
    if (is_end_of_stream(error)) {
      log_line("device ", outside(device_id), " connection closed");
      end = LinkEnd::device_closed;
      break;
    }
    if (error) {
      log_line("device ", outside(device_id), " connection read error: ", error.message());
      end = LinkEnd::read_error;
      break;
    }
    if (sink->socket.got_text()) {
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (handle_text_frame(text, link->pending, device_id)) {
        const std::string limit_key = "pairing-link:" + epoch;
        const WindowCheck pairing_requests{limit_key, pairing_requests_per_link, pairing_request_window};
        if (state.local->windows.hit(pairing_requests, true, state.clock->now())) {
          pairing_refused = false;
          std::optional<std::string> code;
          try {
            code = co_await state.backend->create_pairing(ident, state.clock->now());
          } catch (const StoreUnavailable&) {
            log_line("device ", outside(device_id), " gets no pairing code: the store cannot write");
          }
          if (code) {
            metrics.pairing_codes_issued.add();
            co_await send_frame(sink, pairing_code_message(*code));
          }
        } else {
          metrics.rate_limited.add(WindowKind::pairing_codes);
          if (!pairing_refused) {
            pairing_refused = true;
            log_line("device ", outside(device_id), " asks for pairing codes too often; ignoring its requests for now");
          }
        }
      }
    }
    buffer.consume(buffer.size());
    if (buffer.capacity() > idle_read_buffer_bytes) buffer.shrink_to_fit();
  }

  fail_pending(link->pending);
  state.local->links.detach(device_id, epoch);
  metrics.links_closed.add(end);
  co_await state.registry->release(device_id, epoch);
}

}  // namespace korvane
