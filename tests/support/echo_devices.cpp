/*
 * Plays a fleet of devices over WebSocket links to a local port, each device a coroutine and all
 * of them on one thread. The constructors go through start, which queues the first links, starts
 * the thread and waits until every device has settled or the wait runs out. A device that settles
 * starts the next one, and its codes, counts and frames reach the owning object through the
 * pointers in its Inbox. Those pointers need the object to outlive the coroutines, so disconnect
 * stops and joins the thread before it destroys the runtime.
 */
#include "support/echo_devices.hpp"

#include "http/types.hpp"
#include "util/json_writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <optional>
#include <tuple>

namespace korvane::testing {

namespace {

using http::as_result;
namespace beast = boost::beast;
namespace json = boost::json;
namespace net = boost::asio;
namespace websocket = beast::websocket;

// Where a device's coroutine leaves what it got.
struct Inbox {
  std::string* pairing_codes;  // the device's codes_each places
  std::atomic<std::size_t>* connected;
  std::atomic<std::size_t>* settled;  // connected, or given up
  std::mutex* frames_mutex;
  std::vector<std::string>* frames;  // null when the frames are not kept
  std::function<void()> next_device;  // starts the next device's link, if one is left

  // Must run at most once per device, since each call also starts another link. The connected
  // count goes up first, so whoever sees the last device settled also sees the final number
  // connected.
  void settle(bool linked) const {
    if (linked) ++*connected;
    ++*settled;
    next_device();
  }
};

// Devices link this many at a time, the next as soon as one has its link or gave up, as a fleet
// does that the relay paces: a burst of thousands of handshakes at once would overflow the queue
// of its database lookups and be turned away.
constexpr std::size_t links_under_way_at_most = 32;

// A text result of as many bytes as the call's "bytes" argument asks for.
json::value sized_answer(const json::object& params) {
  const json::value* arguments = params.if_contains("arguments");
  const json::value* bytes = arguments && arguments->is_object() ? arguments->as_object().if_contains("bytes") : nullptr;
  // A missing, non-integer, zero or negative value gives an empty text; 5 gives "xxxxx".
  const std::size_t size =
      bytes && bytes->is_int64() && bytes->as_int64() > 0 ? static_cast<std::size_t>(bytes->as_int64()) : 0;
  return json::object{{"content", json::array{json::object{{"type", "text"}, {"text", std::string(size, 'x')}}}}};
}

std::optional<json::value> answer_to(const json::object& request) {
  // A message without an id or a method is a notification or a reply, and neither gets an answer.
  if (!request.contains("id") || !request.contains("method")) return std::nullopt;
  const json::value& method = request.at("method");
  json::value result;
  if (method == "initialize") {
    result = json::parse(R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
                         R"("serverInfo":{"name":"echo-device","version":"1"}})");
  } else if (method == "tools/list") {
    result = json::parse(R"({"tools":[{"name":"recall"},{"name":"remember"},{"name":"secret_list"}]})");
  } else if (method == "tools/call") {
    const json::value* params = request.if_contains("params");
    const json::value* tool = params && params->is_object() ? params->as_object().if_contains("name") : nullptr;
    if (tool && *tool == "never_answers") return std::nullopt;
    if (tool && *tool == "sized_answer") {
      result = sized_answer(params->as_object());
    } else {
      result = json::object{{"echo", params ? *params : json::value(nullptr)}};
    }
  } else {
    // Any other method succeeds with an empty result instead of an error.
    result = json::object{};
  }
  return json::object{{"jsonrpc", "2.0"}, {"id", request.at("id")}, {"result", std::move(result)}};
}

// Everything is taken by value because the coroutine runs after the call that spawned it has
// returned, when references to its arguments could dangle.
net::awaitable<void> run_device(unsigned short port, std::string device_id, std::optional<std::string> instance,
                                std::size_t codes, std::chrono::milliseconds reply_delay, Inbox inbox) {
  websocket::stream<net::ip::tcp::socket> socket(co_await net::this_coro::executor);
  auto [refused] = co_await socket.next_layer().async_connect({net::ip::make_address("127.0.0.1"), port}, as_result);
  if (!refused) {
    // The headers travel in the upgrade request, so the decorator has to be set before the
    // handshake.
    socket.set_option(device_headers(std::move(device_id), std::move(instance)));
    std::tie(refused) = co_await socket.async_handshake("127.0.0.1", "/device", as_result);
  }
  if (refused) {
    inbox.settle(false);
    co_return;
  }
  socket.text(true);
  const std::string pair_start = R"({"korvane_relay_control":"pair_start"})";
  // All the requests are sent before anything is read; the codes are then picked out of the
  // messages in the loop below.
  for (std::size_t asked = 0; asked < codes; ++asked) co_await socket.async_write(net::buffer(pair_start), as_result);
  std::size_t received = 0;
  // With no codes to wait for, the handshake alone settles the device. Otherwise it settles when
  // its last code is stored, so the waiting constructor finds the codes in place.
  if (codes == 0) inbox.settle(true);
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, bytes] = co_await socket.async_read(buffer, as_result);
    if (error) co_return;
    std::string text = beast::buffers_to_string(buffer.data());
    // A read appends to the buffer, so a message left in it would run into the next one.
    buffer.consume(buffer.size());
    boost::system::error_code parse_error;
    const json::value message = json::parse(text, parse_error);
    if (inbox.frames != nullptr) {
      std::lock_guard lock(*inbox.frames_mutex);
      inbox.frames->push_back(std::move(text));
    }
    const json::object* object = message.if_object();
    if (parse_error || object == nullptr) continue;
    // The bound on received keeps the writes inside this device's own places.
    if (const auto* code = object->if_contains("pairing_code"); code != nullptr && received < codes) {
      inbox.pairing_codes[received++] = json::value_to<std::string>(*code);
      if (received == codes) inbox.settle(true);
      continue;
    }
    const auto answer = answer_to(*object);
    if (!answer) continue;
    if (reply_delay.count() > 0) {
      // The device reads nothing during the delay, so requests are answered one at a time: with
      // 100 ms, three sent together are answered after about 100, 200 and 300 ms.
      net::steady_timer delay(socket.get_executor(), reply_delay);
      co_await delay.async_wait(as_result);
    }
    // The written text is a temporary that lives until this whole expression ends, so the buffer
    // stays valid throughout the write. A write error is left for the next read to notice.
    co_await socket.async_write(net::buffer(write_json(*answer)), as_result);
  }
}

}  // namespace

websocket::stream_base::decorator device_headers(std::string device_id, std::optional<std::string> instance) {
  // The values are moved into the decorator because it runs later, during the handshake.
  return websocket::stream_base::decorator([device_id = std::move(device_id),
                                            instance = std::move(instance)](websocket::request_type& request) {
    request.set("X-Korvane-Device-Id", device_id);
    if (instance) request.set("X-Korvane-Device-Instance", *instance);
    request.set(beast::http::field::authorization, "Bearer " + std::string(echo_device_secret));
    request.set("X-Forwarded-For", "device-address-" + device_id);
  });
}

EchoDevices::EchoDevices(unsigned short port, const std::string& prefix, std::size_t count, std::size_t codes_each,
                         std::chrono::milliseconds reply_delay) {
  std::vector<std::string> device_ids;
  for (std::size_t i = 0; i < count; ++i) device_ids.push_back(prefix + "-" + std::to_string(i));
  start(port, device_ids, codes_each, reply_delay, false);
}

EchoDevices::EchoDevices(unsigned short port, const std::string& device_id, std::optional<std::string> instance) {
  start(port, {device_id}, 0, {}, true, std::move(instance));
}

void EchoDevices::start(unsigned short port, const std::vector<std::string>& device_ids, std::size_t codes_each,
                        std::chrono::milliseconds reply_delay, bool keep_frames, std::optional<std::string> instance) {
  // Sized once before any device starts, because each Inbox points into it and a later resize
  // could move it. With two codes each, device 1 fills places 2 and 3.
  pairing_codes_.resize(device_ids.size() * codes_each);
  // Called on the devices' thread alone, and before it runs.
  start_next_device_ = [this, port, device_ids, codes_each, reply_delay, keep_frames, instance,
                        next = std::size_t{0}]() mutable {
    if (next == device_ids.size()) return;
    const std::size_t i = next++;
    const Inbox inbox{pairing_codes_.data() + i * codes_each, &connected_, &settled_, &frames_mutex_,
                      keep_frames ? &frames_ : nullptr, [this] { start_next_device_(); }};
    net::co_spawn(*io_, run_device(port, device_ids[i], instance, codes_each, reply_delay, inbox), net::detached);
  };
  // Calls beyond the last device do nothing. Of 40 devices, 32 are queued here and the other 8
  // follow one by one as links settle. Nothing runs until the thread starts.
  for (std::size_t started = 0; started < links_under_way_at_most; ++started) start_next_device_();
  thread_ = std::thread([this] { io_->run(); });
  // Waits at most 3000 times 10 ms, about 30 seconds, and then returns even if some devices have
  // not settled.
  for (int wait = 0; wait < 3000 && settled_ < device_ids.size(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

EchoDevices::~EchoDevices() { disconnect(); }

std::vector<std::string> EchoDevices::frames() {
  // The devices' thread may be adding a frame, so the copy is made under the lock.
  std::lock_guard lock(frames_mutex_);
  return frames_;
}

void EchoDevices::disconnect() {
  // Makes a second call harmless, as when the destructor follows an explicit disconnect.
  if (!thread_.joinable()) return;
  io_->stop();
  // The runtime may be destroyed only after its thread has left run().
  thread_.join();
  io_.reset();  // the devices' coroutines and sockets go with their runtime
}

}  // namespace korvane::testing
