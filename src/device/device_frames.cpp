#include "device/device_frames.hpp"

#include "util/json_reader.hpp"
#include "util/jsonrpc.hpp"
#include "util/log.hpp"

#include <boost/json/object.hpp>

#include <optional>

namespace korvane {

static_assert(max_device_reply_bytes == 1'048'576, "the answer to a larger reply, and its log line, say 1 MB");
namespace {

constexpr std::string_view control_key = "korvane_relay_control";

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

}  // namespace

bool handle_text_frame(std::string_view text, PendingRequests& pending, const std::string& device_id) {
  boost::system::error_code error;
  // The default storage, not a message's own: the answer moves on to the request's runtime, and
  // a shared storage's reference count, kept inside the JSON library, is out of sight of the
  // thread checker, which then takes its release on the other runtime for a race.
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

}  // namespace korvane
