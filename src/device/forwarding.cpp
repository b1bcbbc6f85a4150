#include "device/forwarding.hpp"

#include "device/device_link.hpp"
#include "device/device_sink.hpp"
#include "http/types.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/ulid.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

namespace korvane {
namespace {

namespace net = boost::asio;

// What the device is told of a request whose client closed its connection before the answer; the
// request's id is filled in on the way.
boost::json::value departed_client_cancellation() {
  return boost::json::object{{"jsonrpc", "2.0"},
                             {"method", "notifications/cancelled"},
                             {"params", boost::json::object{{"requestId", nullptr},
                                                            {"reason", "The client closed its connection."}}}};
}

DeviceReply answered(DeviceAnswer answer, AnswerUse use) {
  DeviceReply reply{DeviceOutcome::answered, std::move(answer.text), answer.is_error, nullptr};
  if (use == AnswerUse::read) {
    // The relay checked the text when it came: it parses.
    boost::system::error_code error;
    reply.answer = parse_json(reply.text, error);
  }
  return reply;
}

void forget_pending(PendingRequests& pending, const std::string& relay_id) {
  std::lock_guard lock(pending.mutex);
  pending.entries.erase(relay_id);
}

}  // namespace

net::awaitable<DeviceReply> request_device(std::shared_ptr<DeviceLink> link, std::string owner,
                                           boost::json::value message, std::chrono::milliseconds wait,
                                           std::shared_ptr<ClientDeparture> departure, AnswerUse use) {
  const auto client_left = [&departure] { return departure && departure->announced(); };
  if (client_left()) co_return DeviceReply{DeviceOutcome::client_left};
  const std::string relay_id = "kvr-" + new_ulid();
  const auto runtime = co_await net::this_coro::executor;
  const auto slot = std::make_shared<ReplySlot>(runtime);
  {
    std::lock_guard lock(link->pending.mutex);
    link->pending.entries.insert_or_assign(
        relay_id, PendingRequest{std::move(owner), boost::json::value(message.at("id"), {}), ReplySender(slot, runtime)});
  }
  message.as_object()["id"] = relay_id;
  if (!co_await send_frame(link->sink, write_json(message))) {
    forget_pending(link->pending, relay_id);
    co_return DeviceReply{DeviceOutcome::not_delivered};
  }

  // The wait ends with the answer, with the end of the link, with the client's departure or with
  // the time limit. Any of the first three may already have come while the frame was being sent.
  if (departure) departure->waits_on(slot);
  if (!slot->reply && !slot->link_gone && !client_left()) {
    slot->wake.expires_after(wait);
    co_await slot->wake.async_wait(http::as_result);
  }
  if (slot->reply) co_return answered(std::move(*slot->reply), use);
  if (slot->link_gone) co_return DeviceReply{DeviceOutcome::link_gone};
  forget_pending(link->pending, relay_id);
  if (client_left()) {
    co_await cancel_on_device(std::move(link), departed_client_cancellation(), relay_id);
    co_return DeviceReply{DeviceOutcome::client_left};
  }
  co_return DeviceReply{DeviceOutcome::timed_out};
}

net::awaitable<bool> notify_device(std::shared_ptr<DeviceLink> link, boost::json::value message) {
  co_return co_await send_frame(link->sink, write_json(message));
}

net::awaitable<bool> cancel_on_device(std::shared_ptr<DeviceLink> link, boost::json::value cancellation,
                                      std::string relay_id) {
  cancellation.as_object()["params"].as_object()["requestId"] = std::move(relay_id);
  co_return co_await notify_device(std::move(link), std::move(cancellation));
}

std::optional<std::string> pending_relay_id(DeviceLink& link, std::string_view owner,
                                            const boost::json::value& original_id) {
  std::lock_guard lock(link.pending.mutex);
  for (const auto& [relay_id, request] : link.pending.entries) {
    if (request.owner == owner && request.original_id == original_id) return relay_id;
  }
  return std::nullopt;
}

}  // namespace korvane
