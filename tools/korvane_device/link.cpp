/*
 * Keeps a WebSocket link to the relay, reconnecting whenever it ends. keep_linked repeats
 * link_once, which resolves, connects, adds TLS if the address asks for it and passes the socket
 * to open_and_serve for the WebSocket handshake. serve_link then reads until an error, handling
 * control messages itself and giving the rest to the bridge. Outgoing text goes through a queue
 * that the bridge holds while the link is up. The result of link_once decides whether the retry
 * delay starts over.
 */
#include "link.hpp"

#include "bridge.hpp"
#include "http/types.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <iostream>
#include <random>

namespace korvane::device_bridge {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using http::as_result;

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr std::chrono::seconds ping_interval{25};
constexpr std::chrono::seconds connect_time_limit{15};
constexpr int longest_backoff_seconds = 60;

template <typename Socket>
void prepare_handshake(Socket& socket, const Identity& identity) {
  // The suggested client settings limit the handshake but set no idle limit, so ping_while_linked
  // has to keep traffic flowing on a quiet link.
  socket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  // The decorator runs while the upgrade request is built, so it must be set before
  // async_handshake. It captures its own copy of the identity.
  socket.set_option(websocket::stream_base::decorator([identity](websocket::request_type& request) {
    request.set("X-Korvane-Device-Id", identity.device_id);
    request.set(beast::http::field::authorization, "Bearer " + identity.secret);
  }));
  // A larger incoming message makes the read fail, which ends the link.
  socket.read_message_max(4 * 1024 * 1024);
  socket.auto_fragment(false);
}

template <typename Socket>
net::awaitable<bool> write_frame(std::shared_ptr<Socket> socket, std::string text) {
  // text lives in this coroutine's frame, which keeps the bytes valid until the write completes.
  socket->text(true);
  auto [error, written] = co_await socket->async_write(net::buffer(text), as_result);
  co_return !error;
}

template <typename Socket>
net::awaitable<void> ping_while_linked(std::shared_ptr<Socket> socket, std::shared_ptr<bool> linked) {
  // This coroutine is detached and can outlast serve_link by up to one interval. Sharing ownership
  // of the socket and the flag keeps both alive until it wakes and sees that the link is over.
  net::steady_timer timer(co_await net::this_coro::executor);
  while (*linked) {
    timer.expires_after(ping_interval);
    co_await timer.async_wait(as_result);
    if (!*linked) break;
    // Beast permits a ping alongside a pending read and write. A failed ping stops just this loop;
    // the read loop ends the link.
    if (auto [error] = co_await socket->async_ping({}, as_result); error) break;
  }
}

void show_pairing_code(const json::value& message) {
  const json::object* control = message.if_object();
  // Control messages without a string code are ignored.
  if (control == nullptr || !control->contains("pairing_code") || !control->at("pairing_code").is_string()) return;
  std::cout << "Pairing code: " << std::string_view(control->at("pairing_code").get_string())
            << " (valid for 10 minutes; type it on the Korvane consent page)" << std::endl;
}

// Serves one established link until it ends.
template <typename Socket>
net::awaitable<void> serve_link(std::shared_ptr<Socket> socket, Bridge* bridge, bool ask_pairing) {
  const auto executor = co_await net::this_coro::executor;
  // Text frames go through this queue because a Beast stream allows one pending write at a time.
  // The lambda shares ownership of the socket, so a write still in progress keeps it alive.
  auto sink = std::make_shared<OutgoingQueue>(
      executor, [socket](std::string text) { return write_frame(socket, std::move(text)); });
  auto linked = std::make_shared<bool>(true);
  bridge->set_relay_sink(sink);
  if (ask_pairing) sink->push(R"({"korvane_relay_control":"pair_start"})");
  net::co_spawn(executor, ping_while_linked(socket, linked), net::detached);

  beast::flat_buffer buffer;
  for (;;) {
    auto [error, bytes] = co_await socket->async_read(buffer, as_result);
    if (error) {
      std::cerr << "korvane-device: link ended: " << error.message() << std::endl;
      break;
    }
    const std::string text = beast::buffers_to_string(buffer.data());
    // async_read appends to the buffer, so without this the next message would be joined to this
    // one.
    buffer.consume(buffer.size());
    boost::system::error_code parse_error;
    const json::value message = json::parse(text, parse_error);
    // Text that is not JSON is skipped and the link stays up.
    if (parse_error) continue;
    if (message.is_object() && message.get_object().contains("korvane_relay_control")) {
      show_pairing_code(message);
    } else {
      // The original text is passed on, not the parsed value, because the bridge forwards it to
      // the child unchanged.
      bridge->from_relay(text);
    }
  }
  *linked = false;
  sink->close();
  // With no sink the bridge drops replies for the relay until the next link sets a new one.
  bridge->set_relay_sink(nullptr);
}

// The WebSocket handshake on a connected stream, then the link until it ends.
template <typename Socket>
net::awaitable<bool> open_and_serve(std::shared_ptr<Socket> socket, Bridge* bridge, std::string host, bool ask_pairing) {
  prepare_handshake(*socket, bridge->identity());
  if (auto [error] = co_await socket->async_handshake(host, bridge->address().target, as_result); error) {
    std::cerr << "korvane-device: the relay refused the link: " << error.message() << std::endl;
    co_return false;
  }
  std::cerr << "korvane-device: linked to " << bridge->options().relay << std::endl;
  co_await serve_link(socket, bridge, ask_pairing);
  // True means the handshake succeeded, however soon the link ended afterwards.
  co_return true;
}

// Connects and serves one link; false when no link could be made.
net::awaitable<bool> link_once(Bridge* bridge, bool ask_pairing, net::ssl::context& tls) {
  const auto executor = co_await net::this_coro::executor;
  const RelayAddress& address = bridge->address();
  net::ip::tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(address.host, address.port, as_result);
  if (resolve_error) {
    std::cerr << "korvane-device: cannot find " << address.host << ": " << resolve_error.message() << std::endl;
    co_return false;
  }
  beast::tcp_stream stream(executor);
  stream.expires_after(connect_time_limit);
  if (auto [error, endpoint] = co_await stream.async_connect(endpoints, as_result); error) {
    std::cerr << "korvane-device: cannot connect to " << address.host << ": " << error.message() << std::endl;
    co_return false;
  }
  // The WebSocket layer has its own timers. A connect deadline left running would expire after 15
  // seconds and cut a working link.
  stream.expires_never();
  const std::string host = address.host + ":" + address.port;
  if (address.tls) {
    auto socket = std::make_shared<TlsSocket>(std::move(stream), tls);
    // Sends the host name in the TLS greeting, so a server with several names can choose the
    // matching certificate.
    SSL_set_tlsext_host_name(socket->next_layer().native_handle(), address.host.c_str());
    // verify_peer alone checks the certificate chain; this also requires the certificate to be for
    // this host.
    socket->next_layer().set_verify_callback(net::ssl::host_name_verification(address.host));
    if (auto [error] = co_await socket->next_layer().async_handshake(net::ssl::stream_base::client, as_result); error) {
      std::cerr << "korvane-device: TLS with " << address.host << " failed: " << error.message() << std::endl;
      co_return false;
    }
    co_return co_await open_and_serve(socket, bridge, host, ask_pairing);
  }
  co_return co_await open_and_serve(std::make_shared<PlainSocket>(std::move(stream)), bridge, host, ask_pairing);
}

}  // namespace

// The bridge pointer must stay valid as long as this endless loop runs. The TLS context is built
// once here and shared by all attempts.
net::awaitable<void> keep_linked(Bridge* bridge) {
  net::ssl::context tls(net::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(net::ssl::verify_peer);
  std::mt19937 random(std::random_device{}());
  bool ask_pairing = bridge->options().pair;
  int failures = 0;
  net::steady_timer wait(co_await net::this_coro::executor);
  for (;;) {
    if (co_await link_once(bridge, ask_pairing, tls)) {
      // Pairing is requested until a link is made; later reconnects must not ask for another code.
      ask_pairing = false;
      failures = 0;
    }
    // Full jitter over a doubling, capped delay, so devices do not all come back at once.
    const int ceiling = std::min(longest_backoff_seconds, 1 << std::min(failures++, 6));
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(500, ceiling * 1000)(random));
    // Adding 500 rounds to the nearest second: 1499 ms prints 1 and 1500 ms prints 2. The 500 ms
    // minimum means 0 is not printed.
    std::cerr << "korvane-device: reconnecting in " << (delay.count() + 500) / 1000 << " s" << std::endl;
    wait.expires_after(delay);
    co_await wait.async_wait(as_result);
  }
}

}  // namespace korvane::device_bridge
