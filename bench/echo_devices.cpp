#include "echo_devices.hpp"

#include "http/types.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <chrono>

namespace korvane::bench {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using http::as_result;

constexpr std::string_view result_text = R"({"content":[{"type":"text","text":"ok"}],"isError":false})";

// Counts the device in `connected` once it holds its `codes` pairing codes, written to pairing_codes[0 … codes-1].
net::awaitable<void> run_device(unsigned short port, std::string device_id, std::size_t codes,
                                std::chrono::milliseconds reply_delay, std::string* pairing_codes,
                                std::atomic<std::size_t>* connected) {
  websocket::stream<net::ip::tcp::socket> socket(co_await net::this_coro::executor);
  if (auto [error] = co_await socket.next_layer().async_connect({net::ip::make_address("127.0.0.1"), port}, as_result);
      error) {
    co_return;
  }
  // Has to come before the handshake, because the decorator is applied to the upgrade request as
  // that is built.
  socket.set_option(device_headers(device_id));
  if (auto [error] = co_await socket.async_handshake("127.0.0.1", "/device", as_result); error) co_return;
  socket.text(true);
  const std::string pair_start = R"({"korvane_relay_control":"pair_start"})";
  for (std::size_t asked = 0; asked < codes; ++asked) co_await socket.async_write(net::buffer(pair_start), as_result);
  std::size_t received = 0;
  // Without codes to wait for, the device is ready now; the check further down runs only when a
  // code arrives.
  if (codes == 0) ++*connected;
  beast::flat_buffer buffer;
  for (;;) {
    auto [error, bytes] = co_await socket.async_read(buffer, as_result);
    // Ends this device but leaves the counter as it is: it tells how many devices got ready, not
    // how many are still linked.
    if (error) co_return;
    boost::system::error_code parse_error;
    const json::value message = json::parse(beast::buffers_to_string(buffer.data()), parse_error);
    // async_read appends to the buffer, so the old message must go before any path leads back to
    // the next read.
    buffer.consume(buffer.size());
    const json::object* object = message.if_object();
    if (parse_error || object == nullptr) continue;
    // The bound on `received` keeps a surplus code out of the next device's slots.
    if (const auto* code = object->if_contains("pairing_code"); code != nullptr && received < codes) {
      pairing_codes[received++] = json::value_to<std::string>(*code);
      // The code is stored before the atomic goes up, so a thread that has seen the full count can
      // read the codes without a lock.
      if (received == codes) ++*connected;
      continue;
    }
    if (!object->contains("id") || !object->contains("method")) continue;
    const std::string reply =
        R"({"jsonrpc":"2.0","id":)" + json::serialize(object->at("id")) + R"(,"result":)" + std::string(result_text) + "}";
    // The wait holds up this device's read loop, so its calls are answered one after another: with
    // 300 ms, about three a second.
    if (reply_delay.count() > 0) {
      net::steady_timer delay(socket.get_executor(), reply_delay);
      co_await delay.async_wait(as_result);
    }
    co_await socket.async_write(net::buffer(reply), as_result);
  }
}

}  // namespace

websocket::stream_base::decorator device_headers(std::string device_id) {
  return websocket::stream_base::decorator([device_id = std::move(device_id)](websocket::request_type& request) {
    request.set("X-Korvane-Device-Id", device_id);
    request.set(beast::http::field::authorization, "Bearer bench-secret");
    request.set("X-Forwarded-For", "bench-address-" + device_id);
  });
}

EchoDevices::EchoDevices(unsigned short port, const std::string& prefix, std::size_t count, std::size_t codes_each,
                         std::chrono::milliseconds reply_delay)
    : pairing_codes_(count * codes_each) {
  for (std::size_t i = 0; i < count; ++i) {
    // With five codes each, device 2 writes slots 10 to 14.
    net::co_spawn(*io_,
                  run_device(port, prefix + "-" + std::to_string(i), codes_each, reply_delay,
                             pairing_codes_.data() + i * codes_each, &connected_),
                  net::detached);
  }
  thread_ = std::thread([this] { io_->run(); });
  // Gives up after 3000 waits of 10 ms, about 30 s, so connected() may still be below `count` on
  // return.
  for (int wait = 0; wait < 3000 && connected_ < count; ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

EchoDevices::~EchoDevices() { disconnect(); }

void EchoDevices::disconnect() {
  // Makes a second call harmless, such as the destructor's after an explicit disconnect().
  if (!thread_.joinable()) return;
  // stop() makes run() return with reads still pending; the join must come before the context is
  // destroyed, since the thread is using it until then.
  io_->stop();
  thread_.join();
  io_.reset();  // the devices' coroutines and sockets go with their runtime
}

}  // namespace korvane::bench
