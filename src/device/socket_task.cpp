#include "device/socket_task.hpp"

#include "device/device_frames.hpp"
#include "device/device_sink.hpp"
#include "device/handshake.hpp"
#include "device/link_closing.hpp"
#include "http/types.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "util/ulid.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/json/object.hpp>

#include <tuple>

namespace korvane {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

// The name a device's pairings, and the grants made from them, show for it.
constexpr std::string_view device_display_name = "Your computer";
// How many pairing codes one link may ask for in a window; more go unanswered.
constexpr std::uint64_t pairing_requests_per_link = 10;
constexpr std::chrono::seconds pairing_request_window{60};
// A message is read in one step when it fits this, as a reply to a small call or a pairing request
// does, and in a second step otherwise. An idle link holds a read buffer of only this size: the
// buffer of a larger message is given back once the message is handled.
constexpr std::size_t first_read_bytes = 512;

// What a link's task keeps for as long as the link lasts. The task's own frame stays small: beside
// this and the read buffer, what handling a message needs lives in the frames of the helpers below,
// which end.
struct LinkTask {
  std::shared_ptr<DeviceLink> link;
  std::shared_ptr<const RelayState> state;
  std::string device_id;
  std::string epoch;
  bool pairing_refused = false;  // logged once each time the link starts being turned away
};

std::string pairing_code_message(const std::string& code) {
  boost::json::object message;
  message["korvane_relay_control"] = "pairing_code";
  message["pairing_code"] = code;
  message["expires_in"] = pairing_lifetime.count();
  return write_json(message);
}

void register_link(const LinkTask& task) {
  log_line("device ", outside(task.device_id), " connected");
  LiveStores& live = *task.state->live;
  if (auto replaced = live.links.attach(task.device_id, LinkedDevice{task.epoch, task.link})) {
    retire_replaced(std::move(replaced));
  }
  task.state->metrics->links_opened.add();
  // A link made while the relay drains (its handshake began before) moves on at once.
  if (live.lifecycle.draining()) depart(task.link);
}

net::awaitable<void> claim_link(const LinkTask& task) {
  try {
    co_await task.state->registry->claim(task.device_id, task.epoch);
  } catch (const StoreUnavailable&) {
    log_line("device ", outside(task.device_id),
             " is linked here, but the other relays cannot learn it yet: the store cannot write; the claim is "
             "tried again until it can");
  }
}

net::awaitable<void> end_link(const LinkTask& task, LinkEnd end) {
  fail_pending(task.link->pending);
  task.state->live->links.detach(task.device_id, task.epoch);
  task.state->metrics->links_closed.add(end);
  // The registry keeps naming this relay for a device sent away: the device's claim elsewhere
  // replaces the record, and until it does, calls for the device wait for it instead of finding it
  // offline.
  if (end != LinkEnd::relay_draining) co_await task.state->registry->release(task.device_id, task.epoch);
}

net::awaitable<void> answer_pairing_request(LinkTask& task) {
  const RelayState& state = *task.state;
  const WindowCheck pairing_requests{{Limit::pairing_requests, task.epoch}, pairing_requests_per_link,
                                     pairing_request_window};
  if (!state.live->windows.hit(pairing_requests, true, state.clock->now())) {
    state.metrics->rate_limited.add(WindowKind::pairing_codes);
    if (!task.pairing_refused) {
      task.pairing_refused = true;
      log_line("device ", outside(task.device_id), " asks for pairing codes too often; ignoring its requests for now");
    }
    co_return;
  }
  task.pairing_refused = false;
  // Named: g++ 12 miscompiles an aggregate built inside a co_await expression (it frees memory
  // the aggregate's strings never allocated).
  DeviceIdent ident{task.device_id, task.device_id, std::string(device_display_name)};
  std::optional<std::string> code;
  try {
    code = co_await state.backend->create_pairing(std::move(ident), state.clock->now());
  } catch (const StoreUnavailable&) {
    log_line("device ", outside(task.device_id), " gets no pairing code: the store cannot write");
  }
  if (code) {
    state.metrics->pairing_codes_issued.add();
    const std::string message = pairing_code_message(*code);
    co_await send_frame_once_taken(*task.link->sink, message);
  }
}

// Hands a message the device sent to the request waiting for it; whether it asks for a pairing code.
bool take_message(const LinkTask& task, const boost::beast::flat_buffer& message) {
  if (!task.link->sink->socket.got_text()) return false;
  const std::string_view text(static_cast<const char*>(message.data().data()), message.size());
  return handle_text_frame(text, task.link->pending, task.device_id);
}

// A request the device sends while clients of the newer revision wait on the link cannot reach
// them: it is answered at once instead of waiting for a reply that never comes.
// Only a frame that names a method is parsed for that: the replies the link carries are not.
std::optional<std::string> refusal_for_modern_clients(const LinkTask& task, const boost::beast::flat_buffer& message) {
  if (task.link->modern_requests_waiting.load() == 0 || !task.link->sink->socket.got_text()) return std::nullopt;
  const std::string_view text(static_cast<const char*>(message.data().data()), message.size());
  if (text.find(R"("method")") == std::string_view::npos) return std::nullopt;
  return device_request_refusal(text);
}

// A link the relay closed itself ends without a line: its device linked anew, or the relay drains,
// which its own line says.
LinkEnd log_link_end(const LinkTask& task, const error_code& error) {
  switch (task.link->state.load()) {
    case LinkState::replaced: return LinkEnd::replaced;
    case LinkState::departing: return LinkEnd::relay_draining;
    case LinkState::open: break;
  }
  if (error == websocket::error::closed || error == net::error::eof) {
    log_line("device ", outside(task.device_id), " connection closed");
    return LinkEnd::device_closed;
  }
  log_line("device ", outside(task.device_id), " connection read error: ", error.message());
  return LinkEnd::read_error;
}

// Reads the device's frames until the link ends, however it ends: a link the relay retires goes on
// carrying replies to the calls under way until its close frame has gone out.
net::awaitable<void> run_link(LinkTask task) {
  register_link(task);
  co_await claim_link(task);
  DeviceLink& link = *task.link;
  LinkEnd end = LinkEnd::read_error;
  boost::beast::flat_buffer message;
  for (;;) {
    DeviceSocket& socket = link.sink->socket;
    error_code error;
    std::size_t bytes = 0;
    std::tie(error, bytes) = co_await socket.async_read_some(message.prepare(first_read_bytes), http::as_result);
    message.commit(bytes);
    if (!error && !socket.is_message_done()) {
      std::tie(error, std::ignore) = co_await socket.async_read(message, http::as_result);
    }
    if (error) {
      end = log_link_end(task, error);
      break;
    }
    if (auto refusal = refusal_for_modern_clients(task, message)) {
      co_await send_frame_once_taken(*task.link->sink, *refusal);
    } else if (take_message(task, message)) {
      co_await answer_pairing_request(task);
    }
    message.clear();
    if (message.capacity() > first_read_bytes) message.shrink_to_fit();
  }
  co_await end_link(task, end);
}

}  // namespace

net::awaitable<void> handle_device_socket(std::shared_ptr<DeviceSink> sink, std::shared_ptr<const RelayState> state,
                                          std::string device_id, std::optional<std::string> instance) {
  std::string epoch = new_ulid();
  auto link = std::make_shared<DeviceLink>(std::move(sink), session_binding(epoch, instance));
  return run_link(LinkTask{.link = std::move(link),
                           .state = std::move(state),
                           .device_id = std::move(device_id),
                           .epoch = std::move(epoch)});
}

}  // namespace korvane
