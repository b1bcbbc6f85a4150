// The two-hop floor for the relay benchmark: the least a relay could do. Takes POST /mcp, sends
// the body over the one WebSocket that a device opened on /device (with the id swapped for a
// number of its own), and answers with the device's reply. No authentication, no limits.
//   bench_floor_server PORT
#include "http/types.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using korvane::http::as_result;
using Reply = net::experimental::channel<void(boost::system::error_code, std::string)>;

// Everything runs on one thread, so plain containers do.
struct Floor {
  // Null until a device has connected, and again once its link ends.
  std::shared_ptr<websocket::stream<beast::tcp_stream>> device;
  // Requests sent on to the device and not yet answered, keyed by the floor's own id, since two
  // clients may well use the same id.
  std::unordered_map<std::int64_t, std::shared_ptr<Reply>> waiting;
  std::deque<std::string> outgoing;
  // Set while write_frames runs: a WebSocket stream allows one outstanding write at a time, so
  // serve_client then leaves its frame to the running writer.
  bool writing = false;
  std::int64_t next_id = 0;
};

// Sends queued frames in order until none is left or the device is gone. Frames pushed during a
// write are picked up by the same loop; without a device they stay queued until a later request
// starts a writer again.
net::awaitable<void> write_frames(Floor& floor) {
  floor.writing = true;
  while (!floor.outgoing.empty() && floor.device) {
    // The frame moves to a local because async_write reads from it until the write completes.
    std::string text = std::move(floor.outgoing.front());
    floor.outgoing.pop_front();
    co_await floor.device->async_write(net::buffer(text), as_result);
  }
  // Nothing suspends between the loop's last check and this line, so on one thread no frame can be
  // queued unseen in between.
  floor.writing = false;
}

// Hands each reply to the client coroutine that waits for its id, so the device may answer in any
// order.
net::awaitable<void> serve_device(Floor& floor, std::shared_ptr<websocket::stream<beast::tcp_stream>> device) {
  floor.device = device;
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, bytes] = co_await device->async_read(buffer, as_result);
    if (error) break;
    boost::system::error_code parse_error;
    json::value reply = json::parse(beast::buffers_to_string(buffer.data()), parse_error);
    buffer.consume(buffer.size());
    const json::value* id = reply.is_object() ? reply.as_object().if_contains("id") : nullptr;
    // The ids sent out are integers, so a message with another kind of id, or none, answers no
    // request here.
    if (parse_error || id == nullptr || !id->is_int64()) continue;
    const auto found = floor.waiting.find(id->as_int64());
    if (found == floor.waiting.end()) continue;
    // try_send never suspends the read loop; the channel's one slot keeps the reply if the client
    // isn't receiving yet. Erasing the entry afterwards means a second reply with the same id is
    // ignored.
    found->second->try_send(boost::system::error_code{}, json::serialize(reply));
    floor.waiting.erase(found);
  }
  floor.device.reset();
}

// Serves one connection: an upgrade request turns it into the device link for good, anything else
// is forwarded as JSON. A connection's requests are taken one at a time, so calls overlap only
// across connections.
net::awaitable<void> serve_client(Floor& floor, net::ip::tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::request<bhttp::string_body> request;
    if (auto [error, bytes] = co_await bhttp::async_read(stream, buffer, request, as_result); error) co_return;
    if (websocket::is_upgrade(request)) {
      auto device = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(stream));
      device->text(true);
      // The upgrade request has already been read from the stream, so the handshake is completed
      // from the parsed copy.
      if (auto [error] = co_await device->async_accept(request, as_result); error) co_return;
      co_await serve_device(floor, device);
      co_return;
    }
    bhttp::response<bhttp::string_body> response{bhttp::status::ok, request.version()};
    json::value message = json::parse(request.body());
    const std::int64_t id = ++floor.next_id;
    // Copied before the next line overwrites it. If a client sends id 7 and the floor's number is
    // 42, the device sees 42 and the client gets 7 back.
    const json::value client_id = message.at("id");
    message.as_object()["id"] = id;
    auto reply = std::make_shared<Reply>(co_await net::this_coro::executor, 1);
    // Registered before the frame is queued, so that a reply always finds its channel.
    floor.waiting[id] = reply;
    floor.outgoing.push_back(json::serialize(message));
    if (!floor.writing) net::co_spawn(co_await net::this_coro::executor, write_frames(floor), net::detached);
    auto [error, text] = co_await reply->async_receive(as_result);
    json::value answer = json::parse(text);
    answer.as_object()["id"] = client_id;
    response.set(bhttp::field::content_type, "application/json");
    response.body() = json::serialize(answer);
    // Sets Content-Length from the body, so it has to follow the assignment above.
    response.prepare_payload();
    response.keep_alive(request.keep_alive());
    if (auto [write_error, written] = co_await bhttp::async_write(stream, response, as_result); write_error) co_return;
  }
}

net::awaitable<void> accept(Floor& floor, net::ip::tcp::acceptor acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(as_result);
    if (error) continue;
    // Small messages go out at once instead of waiting under Nagle's algorithm, which would
    // distort the latencies.
    socket.set_option(net::ip::tcp::no_delay(true));
    net::co_spawn(acceptor.get_executor(), serve_client(floor, std::move(socket)), net::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  net::io_context io(1);
  Floor floor;
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))});
  // The port is read back from the acceptor because port 0 lets the system choose one. The socket
  // is already listening here, so whoever waits for this line can connect straight away.
  const std::string listening =
      "[floor] listening on http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "\n";
  std::fputs(listening.c_str(), stderr);
  std::fflush(stderr);
  net::co_spawn(io, accept(floor, std::move(acceptor)), net::detached);
  io.run();
}
