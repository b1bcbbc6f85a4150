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

std::optional<SentRequest> send_request(std::shared_ptr<DeviceLink> link, std::string owner,
                                        boost::json::value message, const net::any_io_executor& reply_runtime) {
  std::string relay_id = "kvr-" + new_ulid();
  auto slot = std::make_shared<ReplySlot>(reply_runtime);
  {
    std::lock_guard lock(link->pending.mutex);
    link->pending.entries.insert_or_assign(
        relay_id,
        PendingRequest{std::move(owner), boost::json::value(message.at("id"), {}), ReplySender(slot, reply_runtime)});
  }
  message.as_object()["id"] = relay_id;
  if (!send_frame(*link->sink, write_json(message))) {
    forget_pending(link->pending, relay_id);
    return std::nullopt;
  }
  return SentRequest{std::move(link), std::move(relay_id), std::move(slot)};
}

net::awaitable<DeviceReply> await_reply(SentRequest sent, std::chrono::milliseconds wait,
                                        std::shared_ptr<ClientDeparture> departure, AnswerUse use) {
  const auto client_left = [&departure] { return departure && departure->announced(); };
  const auto& [link, relay_id, slot] = sent;
  // The wait ends with the answer, with the end of the link, with the client's departure or with
  // the time limit. Any of the first three may already have come since the frame was sent.
  if (departure) departure->waits_on(slot);
  if (!slot->reply && !slot->link_gone && !client_left()) {
    slot->wake.expires_after(wait);
    co_await slot->wake.async_wait(http::as_result);
  }
  if (slot->reply) co_return answered(std::move(*slot->reply), use);
  if (slot->link_gone) co_return DeviceReply{DeviceOutcome::link_gone};
  forget_pending(link->pending, relay_id);
  if (client_left()) {
    cancel_on_device(*link, departed_client_cancellation(), relay_id);
    co_return DeviceReply{DeviceOutcome::client_left};
  }
  co_return DeviceReply{DeviceOutcome::timed_out};
}

net::awaitable<DeviceReply> request_device(std::shared_ptr<DeviceLink> link, std::string owner,
                                           boost::json::value message, std::chrono::milliseconds wait,
                                           std::shared_ptr<ClientDeparture> departure, AnswerUse use) {
  if (departure && departure->announced()) co_return DeviceReply{DeviceOutcome::client_left};
  auto sent = send_request(std::move(link), std::move(owner), std::move(message), co_await net::this_coro::executor);
  if (!sent) co_return DeviceReply{DeviceOutcome::not_delivered};
  co_return co_await await_reply(std::move(*sent), wait, std::move(departure), use);
}

bool notify_device(DeviceLink& link, const boost::json::value& message) {
  return send_frame(*link.sink, write_json(message));
}

bool cancel_on_device(DeviceLink& link, boost::json::value cancellation, std::string relay_id) {
  cancellation.as_object()["params"].as_object()["requestId"] = std::move(relay_id);
  return notify_device(link, cancellation);
}

std::optional<std::string> pending_relay_id(DeviceLink& link, std::string_view owner,
                                            const boost::json::value& original_id) {
  std::lock_guard lock(link.pending.mutex);
  for (const auto& [relay_id, request] : link.pending.entries) {
    // Entries are keyed by relay id, so this scans them all. The owner must match too, as two
    // connections may both use id 1; the number 1 and the string "1" differ.
    if (request.owner == owner && request.original_id == original_id) return relay_id;
  }
  return std::nullopt;
}

}  // namespace korvane
