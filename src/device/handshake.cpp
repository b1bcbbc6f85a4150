#include "device/handshake.hpp"

#include "device/forwarding.hpp"
#include "http/types.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

namespace korvane {
namespace {

namespace net = boost::asio;
namespace json = boost::json;
using State = DeviceHandshake::State;

// The id must be present because request_device reads it, but the device sees a fresh relay id in
// its place.
constexpr std::string_view relay_initialize =
    R"({"jsonrpc":"2.0","id":"korvane-relay-initialize","method":"initialize","params":{"protocolVersion":)"
    R"("2025-11-25","capabilities":{},"clientInfo":{"name":"korvane-relay","version":"1"}}})";
constexpr std::string_view initialized_notification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// Null for an error reply, a missing "result" or one that is not an object. The pointer leads into
// the answer and lasts no longer than it does.
const json::object* result_of(const json::value& answer) {
  const json::object* reply = answer.if_object();
  const json::value* result = reply ? reply->if_contains("result") : nullptr;
  return result ? result->if_object() : nullptr;
}

std::string server_info_in(const json::object& result) {
  const json::value* info = result.if_contains("serverInfo");
  return info ? write_json(*info) : std::string();
}

// Ends the handshake under way and wakes whoever waits for it.
void finish(DeviceHandshake& handshake, State state, std::string server_info) {
  std::vector<std::shared_ptr<net::steady_timer>> waiting;
  {
    std::lock_guard lock(handshake.mutex);
    handshake.state = state;
    if (!server_info.empty()) handshake.server_info = std::move(server_info);
    waiting.swap(handshake.waiting);
  }
  for (auto& timer : waiting) {
    net::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

}  // namespace

net::awaitable<std::optional<json::value>> ensure_handshake(std::shared_ptr<DeviceLink> link,
                                                            std::chrono::milliseconds wait) {
  DeviceHandshake& handshake = link->handshake;
  const auto runtime = co_await net::this_coro::executor;
  std::shared_ptr<net::steady_timer> turn;
  {
    std::lock_guard lock(handshake.mutex);
    if (handshake.state == State::done) co_return std::nullopt;
    if (handshake.state == State::under_way) {
      // Woken from the runtime it waits on, which runs it alone: the wake cannot come before the wait.
      turn = std::make_shared<net::steady_timer>(runtime, wait);
      handshake.waiting.push_back(turn);
    } else {
      handshake.state = State::under_way;
    }
  }
  if (turn) {
    co_await turn->async_wait(http::as_result);
    co_return std::nullopt;
  }
  DeviceReply reply = co_await request_device(link, std::string(), json::parse(relay_initialize), wait);
  const json::object* result = reply.outcome == DeviceOutcome::answered ? result_of(reply.answer) : nullptr;
  if (result == nullptr) {
    finish(handshake, State::none, {});
    co_return std::nullopt;
  }
  notify_device(*link, json::parse(initialized_notification));
  finish(handshake, State::done, server_info_in(*result));
  co_return std::move(reply.answer);
}

bool handshake_done(DeviceLink& link) {
  std::lock_guard lock(link.handshake.mutex);
  return link.handshake.state == State::done;
}

// An error answer changes nothing, so the relay's own handshake can still follow.
void note_client_handshake(DeviceLink& link, const json::value& answer) {
  const json::object* result = result_of(answer);
  if (result != nullptr) finish(link.handshake, State::done, server_info_in(*result));
}

std::string handshake_server_info(DeviceLink& link) {
  std::lock_guard lock(link.handshake.mutex);
  return link.handshake.server_info;
}

std::optional<std::string> device_request_refusal(std::string_view text) {
  boost::system::error_code error;
  const json::value message = parse_json(text, error);
  const json::object* request = error ? nullptr : message.if_object();
  if (request == nullptr) return std::nullopt;
  const json::value* method = request->if_contains("method");
  const json::value* id = request->if_contains("id");
  // A request has both a method and an id. {"id":4,"method":"ping"} is refused under id 4, while a
  // reply, which has no method, and a notification, which has no id, give nothing.
  if (method == nullptr || !method->is_string() || id == nullptr) return std::nullopt;
  json::object refusal;
  refusal["jsonrpc"] = "2.0";
  refusal["id"] = *id;
  refusal["error"] = json::object{
      {"code", -32601},
      {"message", "The client of this request reaches the server through a relay that cannot ask it anything."}};
  return write_json(refusal);
}

}  // namespace korvane
