#include "device/device_frames.hpp"

#include "live/usage.hpp"
#include "util/json_members.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/jsonrpc.hpp"
#include "util/log.hpp"

#include <boost/json/object.hpp>

#include <optional>

namespace korvane {

static_assert(max_device_reply_bytes == 1'048'576, "the answer to a larger reply, and its log line, say 1 MB");
namespace {

constexpr std::string_view control_key = "korvane_relay_control";
constexpr std::string_view pairing_request = "pair_start";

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
  return control != nullptr && control->is_string() && control->get_string() == pairing_request;
}

DeviceAnswer answer_of(const boost::json::value& reply) { return DeviceAnswer{write_json(reply), is_error_reply(reply)}; }

void log_not_json(const std::string& device_id) {
  log_line("device ", outside(device_id), " sent a non-JSON message; ignoring");
}

void log_no_id(const std::string& device_id) {
  log_line("device ", outside(device_id), " sent a message with no id; dropping");
}

void log_unknown_id(const std::string& device_id, std::string_view relay_id) {
  log_line("device ", outside(device_id), " response for unknown/expired id ", outside(relay_id), "; dropping");
}

// An answer over the cap is answered with an error instead; true when it was.
bool refused_as_too_large(std::string_view text, PendingRequest& request, const std::string& device_id) {
  if (text.size() <= max_device_reply_bytes) return false;
  log_line("device ", outside(device_id), " response of ", text.size(), " bytes is over the 1 MB cap");
  request.reply.send(answer_of(jsonrpc_error(std::move(request.original_id), -32000,
                                             "The answer was larger than the relay carries (1 MB). Ask for less at once.",
                                             "message_too_large")));
  return true;
}

// What the relay reads of a frame's top level before it passes the frame on.
struct FrameOutline {
  bool is_object = false;
  std::size_t ids = 0;
  // The value of the last "id" member, as written.
  std::string_view id;
  bool asks_for_pairing = false;
};

// Of duplicate keys the last counts, as in the parsed document.
FrameOutline outline_of(std::string_view text) {
  FrameOutline outline;
  JsonObjectMembers members(text);
  outline.is_object = members.is_object();
  std::string scratch;
  while (const auto member = members.next()) {
    if (key_is(member->key, "id")) {
      ++outline.ids;
      outline.id = member->value;
    } else if (key_is(member->key, control_key)) {
      outline.asks_for_pairing = json_string(member->value, scratch) == pairing_request;
    }
  }
  return outline;
}

// The frame with the client's id written in place of the value `id`, a view into it.
std::string with_id(std::string_view text, std::string_view id, const boost::json::value& client_id) {
  const auto id_at = static_cast<std::size_t>(id.data() - text.data());
  std::string spliced;
  spliced.reserve(text.size() - id.size() + 32);
  spliced.append(text.substr(0, id_at));
  append_json(client_id, spliced);
  spliced.append(text.substr(id_at + id.size()));
  return spliced;
}

}  // namespace

bool handle_text_frame(std::string_view text, PendingRequests& pending, const std::string& device_id) {
  if (!is_json(text)) {
    log_not_json(device_id);
    return false;
  }
  const FrameOutline outline = outline_of(text);
  if (!outline.is_object || outline.ids > 1) return handle_frame_as_tree(text, pending, device_id);
  if (outline.asks_for_pairing) return true;
  if (outline.ids == 0) {
    log_no_id(device_id);
    return false;
  }
  std::string scratch;
  const std::string_view key = json_string(outline.id, scratch).value_or(std::string_view{});
  auto request = take_pending(pending, key);
  if (!request) {
    log_unknown_id(device_id, key);
    return false;
  }
  if (refused_as_too_large(text, *request, device_id)) return false;
  request->reply.send(DeviceAnswer{with_id(text, outline.id, request->original_id), is_error_reply(text)});
  return false;
}

bool handle_frame_as_tree(std::string_view text, PendingRequests& pending, const std::string& device_id) {
  boost::system::error_code error;
  boost::json::value message = parse_json(text, error);
  if (error) {
    log_not_json(device_id);
    return false;
  }
  if (is_pairing_request(message)) return true;

  const boost::json::value* id = message.is_object() ? message.get_object().if_contains("id") : nullptr;
  if (id == nullptr) {
    log_no_id(device_id);
    return false;
  }
  const std::string_view key = id->is_string() ? std::string_view(id->get_string()) : std::string_view{};
  auto request = take_pending(pending, key);
  if (!request) {
    log_unknown_id(device_id, key);
    return false;
  }
  if (refused_as_too_large(text, *request, device_id)) return false;
  message.get_object()["id"] = std::move(request->original_id);
  request->reply.send(answer_of(message));
  return false;
}

}  // namespace korvane
