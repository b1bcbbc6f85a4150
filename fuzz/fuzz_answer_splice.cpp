// Bytes as a device's answer to a waiting request, handled twice: as the relay handles a text
// frame, passing the device's text on with the client's id in place of the relay's, and from the
// frame's parsed document written anew. Both must deliver for the same frames and count the same
// errors, and what the first passes on must parse to the frame's own value but for the id, which
// must be the client's as the relay writes it.
#include "device/device_frames.hpp"
#include "util/json_members.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

using namespace korvane;

namespace {

struct Handled {
  bool asks_for_pairing = false;
  std::optional<DeviceAnswer> delivered;
};

using FrameHandler = bool (*)(std::string_view, PendingRequests&, const std::string&);

Handled handled(FrameHandler handle, std::string_view frame, const std::string& relay_id,
                const boost::json::value& client_id) {
  static boost::asio::io_context runtime;
  PendingRequests pending;
  const auto slot = std::make_shared<ReplySlot>(runtime.get_executor());
  pending.entries.emplace(relay_id, PendingRequest{"owner", client_id, ReplySender(slot, runtime.get_executor())});
  Handled result;
  result.asks_for_pairing = handle(frame, pending, "device");
  pending.entries.clear();
  runtime.restart();
  runtime.poll();
  result.delivered = std::move(slot->reply);
  return result;
}

// The request waits under the id that the parsed frame names, when it names a string, so that most
// frames that parse reach the splice.
std::string waiting_id(const boost::json::value& frame) {
  const boost::json::object* object = frame.if_object();
  const boost::json::value* id = object ? object->if_contains("id") : nullptr;
  if (id != nullptr && id->is_string()) return std::string(id->get_string());
  return "kvr-01J0000000000000000000000";
}

// The value's text with its id left out. Values are compared as written by the relay's writer:
// numbers are then the same exactly when they parsed to the same double.
std::string without_id(boost::json::value value) {
  value.as_object()["id"] = nullptr;
  return write_json(value);
}

void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::array<boost::json::value, 6> client_ids{
      boost::json::value(7),       boost::json::value("q\"\\/\xC3\xA9\n"), boost::json::value(-1.5),
      boost::json::value(nullptr), boost::json::value(18446744073709551615u), boost::json::value(1e300)};
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  boost::system::error_code error;
  const boost::json::value parsed = parse_json(frame, error);
  const std::string relay_id = waiting_id(parsed);
  const boost::json::value& client_id = client_ids[size % client_ids.size()];

  const Handled spliced = handled(handle_text_frame, frame, relay_id, client_id);
  const Handled rewritten = handled(handle_frame_as_tree, frame, relay_id, client_id);
  require(spliced.asks_for_pairing == rewritten.asks_for_pairing);
  require(spliced.delivered.has_value() == rewritten.delivered.has_value());
  if (!spliced.delivered) return 0;
  require(spliced.delivered->is_error == rewritten.delivered->is_error);
  require(last_member(spliced.delivered->text, "id") == write_json(client_id));
  // A frame that names its id twice is written anew on both ways.
  if (spliced.delivered->text == rewritten.delivered->text) return 0;
  const boost::json::value passed_on = parse_json(spliced.delivered->text, error);
  require(!error);
  // The relay's parse reads some long numbers a little off, so that the text it writes of them
  // does not always parse back to the same value: the splice is compared with the frame's value.
  require(without_id(passed_on) == without_id(parsed));
  return 0;
}
