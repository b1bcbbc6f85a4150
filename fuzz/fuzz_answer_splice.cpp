// Bytes as a device's answer to a waiting request, handled twice: as the relay handles a text
// frame, passing the device's text on with the client's id in place of the relay's, and from the
// frame's parsed document written anew. Both must deliver for the same frames and count the same
// errors; what the first passes on must be the frame's bytes but for the id, which must be the
// client's as the relay writes it, and parse to the frame's own value but for that id.
#include "device/device_frames.hpp"
#include "util/json_members.hpp"
#include "util/json_reader.hpp"
#include "util/json_writer.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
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

// The value with its id left out.
boost::json::value without_id(boost::json::value value) {
  value.as_object()["id"] = nullptr;
  return value;
}

// Whether two parsed values are the same. The relay's parser may read a long decimal a little
// differently where other bytes follow it, so doubles a few units in the last place apart count
// as the same (the bytes of the numbers are compared apart), and it reads 0e400 as NaN.
bool same_value(const boost::json::value& a, const boost::json::value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_double()) {
    const double x = a.get_double(), y = b.get_double();
    return x == y || (std::isnan(x) && std::isnan(y)) ||
           std::fabs(x - y) <= 4 * std::numeric_limits<double>::epsilon() * std::fabs(x);
  }
  if (a.is_array()) {
    return std::equal(a.get_array().begin(), a.get_array().end(), b.get_array().begin(), b.get_array().end(), same_value);
  }
  if (a.is_object()) {
    return std::equal(a.get_object().begin(), a.get_object().end(), b.get_object().begin(), b.get_object().end(),
                      [](const auto& m, const auto& n) { return m.key() == n.key() && same_value(m.value(), n.value()); });
  }
  return a == b;
}

// The value of the answer's last "id" member, as written.
std::string_view written_id(std::string_view answer) {
  std::string_view id;
  JsonObjectMembers members(answer);
  while (const auto member = members.next()) {
    if (key_is(member->key, "id")) id = member->value;
  }
  return id;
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
  const std::string_view passed_on = spliced.delivered->text;
  const std::string_view id = written_id(passed_on);
  require(id == write_json(client_id));
  // A frame that names its id twice is written anew on both ways.
  if (passed_on == rewritten.delivered->text) return 0;
  // Elsewhere the device's bytes are passed on as they came...
  const auto id_at = static_cast<std::size_t>(id.data() - passed_on.data());
  const std::size_t after_id = passed_on.size() - id_at - id.size();
  require(passed_on.substr(0, id_at) == frame.substr(0, id_at));
  require(after_id <= frame.size() && passed_on.substr(id_at + id.size()) == frame.substr(frame.size() - after_id));
  // ...and the id replaced is the one the parsed frame has.
  const boost::json::value reparsed = parse_json(passed_on, error);
  require(!error);
  require(same_value(without_id(reparsed), without_id(parsed)));
  return 0;
}
