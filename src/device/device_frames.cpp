/*
 * Matches each text frame from a device to the client request waiting under the frame's relay id,
 * and answers that request. The usual way checks the JSON without building a document and splices
 * the client's id into the device's own text; a frame whose id cannot be replaced that way is
 * parsed and written anew instead. Both ways take the request out of the shared pending map before
 * they answer it, so a second frame with the same id finds nothing.
 */
#include "device/device_frames.hpp"

#include "live/usage.hpp"
#include "util/json_members.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"
#include "util/jsonrpc.hpp"
#include "util/log.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <optional>

namespace korvane {

static_assert(max_device_reply_bytes == 1'048'576, "the answer to a larger reply, and its log line, say 1 MB");
namespace {

constexpr std::string_view control_key = "korvane_relay_control";
constexpr std::string_view pairing_request = "pair_start";

// Finding and erasing happen under one lock, so two frames with one relay id cannot both get the
// request. The caller sends the reply after the lock is released.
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
  // The device's frame is measured before the client's id goes in: 1,048,576 bytes still pass,
  // 1,048,577 do not.
  if (text.size() <= max_device_reply_bytes) return false;
  log_line("device ", outside(device_id), " response of ", text.size(), " bytes is over the 1 MB cap");
  // The request has already left the pending map, so its client must be answered here. This moves
  // `original_id` away: after true, the caller must not use the request again.
  request.reply.send(answer_of(jsonrpc_error(std::move(request.original_id), -32000,
                                             "The answer was larger than the relay carries (1 MB). Ask for less at once.",
                                             "message_too_large")));
  return true;
}

constexpr std::string_view id_path[] = {"id"};
constexpr std::string_view control_path[] = {control_key};
// The order matters: `handle_text_frame` unpacks its findings by position.
constexpr JsonPath frame_paths[] = {id_path, control_path, error_reply_path, offline_status_path};

// The value of the frame's first top-level "id" member, as written; nothing when it has none.
std::optional<std::string_view> written_id(std::string_view text) {
  JsonObjectMembers members(text);
  while (const auto member = members.next()) {
    if (key_is(member->key, "id")) return member->value;
  }
  return std::nullopt;
}

// The frame with the client's id written in place of `id`, a view into it.
std::string with_id(std::string_view text, std::string_view id, const boost::json::value& client_id) {
  // With {"id":"r7","ok":1} and client id 5, `id_at` is 6 and the view spans 4 bytes, quotes
  // included, so copying resumes at 10 and gives {"id":5,"ok":1}.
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
  std::array<JsonPathFinding, std::size(frame_paths)> found;
  if (!check_json(text, frame_paths, found)) {
    log_not_json(device_id);
    return false;
  }
  const auto& [id, control, error, offline_status] = found;
  // A frame that names its id twice goes the parsed way, which keeps the last.
  const std::optional<std::string_view> id_text = id.members == 1 ? written_id(text) : std::nullopt;
  if (id.members != 0 && !id_text) return handle_frame_as_tree(text, pending, device_id);
  // Tested before the missing id, since a pairing request needs none.
  if (control.string == pairing_request) return true;
  if (id.members == 0) {
    log_no_id(device_id);
    return false;
  }
  // An id that is not a string, such as 7, is looked up as an empty key, not treated as missing.
  const std::string_view key = id.string ? std::string_view(*id.string) : std::string_view{};
  auto request = take_pending(pending, key);
  if (!request) {
    log_unknown_id(device_id, key);
    return false;
  }
  // Checked only once the request is found, so that its client hears of the refusal.
  if (refused_as_too_large(text, *request, device_id)) return false;
  // `id_text` is set here: frames without an id, or without a single written one, have returned
  // above.
  request->reply.send(DeviceAnswer{with_id(text, *id_text, request->original_id), is_error_reply(error, offline_status)});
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
  // The key views text inside `message`, so it must be used before the id is overwritten below.
  const std::string_view key = id->is_string() ? std::string_view(id->get_string()) : std::string_view{};
  auto request = take_pending(pending, key);
  if (!request) {
    log_unknown_id(device_id, key);
    return false;
  }
  if (refused_as_too_large(text, *request, device_id)) return false;
  // A non-null `id` has shown that the message is an object.
  message.get_object()["id"] = std::move(request->original_id);
  request->reply.send(answer_of(message));
  return false;
}

}  // namespace korvane
