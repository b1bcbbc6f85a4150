/*
 * Carries one link from name lookup to its end and reports that end as a LinkEnd, from which
 * plan_reconnect picks the next delay. run_link connects and, if the address asks for it, adds
 * TLS; open_and_serve then makes the WebSocket handshake and serve_link reads until an error. The
 * later steps are templates, so plain and TLS sockets share them. Incoming control messages go to
 * Links and other JSON to the bridge, while outgoing texts pass through an OutgoingQueue.
 */
#include "relay_link.hpp"

#include "bridge.hpp"
#include "http/types.hpp"
#include "link.hpp"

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
#include <tuple>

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
constexpr std::string_view control_key = "korvane_relay_control";

template <typename Socket>
void prepare_handshake(Socket& socket, const Bridge& bridge) {
  // Beast's suggested client settings limit the handshake time but set no idle timeout, so a quiet
  // link is not dropped from this side.
  socket.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  // Beast calls this while building the upgrade request, so it must be set before async_handshake.
  // The lambda holds its own copies of the identity and instance id.
  socket.set_option(websocket::stream_base::decorator(
      [identity = bridge.identity(), instance = bridge.instance_id()](websocket::request_type& request) {
        request.set("X-Korvane-Device-Id", identity.device_id);
        request.set("X-Korvane-Device-Instance", instance);
        request.set(beast::http::field::authorization, "Bearer " + identity.secret);
      }));
  // A message over 4 MiB makes the read fail, which ends the link.
  socket.read_message_max(4 * 1024 * 1024);
  socket.auto_fragment(false);
}

// The text is taken by value so that it lives in the coroutine frame until the write finishes.
// Beast allows one write at a time on a stream, so calls must go through the OutgoingQueue.
template <typename Socket>
net::awaitable<bool> write_frame(std::shared_ptr<Socket> socket, std::string text) {
  socket->text(true);
  auto [error, written] = co_await socket->async_write(net::buffer(text), as_result);
  co_return !error;
}

// The flag is shared because this coroutine can outlive serve_link: it may sleep up to one
// interval after the link ends, holding the socket until it wakes. A failed ping only stops the
// pinging; the read in serve_link is what reports the end.
template <typename Socket>
net::awaitable<void> ping_while_linked(std::shared_ptr<Socket> socket, std::shared_ptr<bool> linked) {
  net::steady_timer timer(co_await net::this_coro::executor);
  while (*linked) {
    timer.expires_after(ping_interval);
    co_await timer.async_wait(as_result);
    if (!*linked) break;
    if (auto [error] = co_await socket->async_ping({}, as_result); error) break;
  }
}

void show_pairing_code(const json::object& control) {
  if (!control.contains("pairing_code") || !control.at("pairing_code").is_string()) return;
  std::cout << "Pairing code: " << std::string_view(control.at("pairing_code").get_string())
            << " (valid for 10 minutes; type it on the Korvane consent page)" << std::endl;
}

// The control key must be present, since at throws without it; serve_link checks that first. Any
// kind other than "relink" prints something only if it carries a pairing code string.
void take_control(const json::object& control, Links& links, int generation) {
  const json::value& kind = control.at(control_key);
  if (kind.is_string() && kind.get_string() == "relink") {
    links.relink_asked(generation);
  } else {
    show_pairing_code(control);
  }
}

// Leaves linked false and both codes at 0, which plan_reconnect answers with the doubling
// back-off.
LinkEnd attempt_failed(std::string cause) {
  LinkEnd end;
  end.cause = std::move(cause);
  return end;
}

// A 503 with Retry-After "5" is retried after exactly 5 s, and "120" is capped to 30 s, for up to
// five quick retries in a row. A status such as 401 goes to the doubling back-off.
LinkEnd handshake_refused(const websocket::response_type& answer) {
  LinkEnd end = attempt_failed("the relay answered " + std::to_string(answer.result_int()));
  end.refused_status = static_cast<int>(answer.result_int());
  end.retry_after = answer[beast::http::field::retry_after];
  return end;
}

// Setting linked makes plan_reconnect clear its counts. Code 1012 then gives a new attempt within
// 250 ms, while 1011 starts the back-off afresh at 0.5 to 1 s.
LinkEnd how_it_ended(const boost::system::error_code& error, int close_code) {
  LinkEnd end;
  end.linked = true;
  end.close_code = close_code;
  if (close_code == websocket::close_code::going_away || close_code == websocket::close_code::service_restart) {
    end.cause = "the relay is going away";
  } else if (close_code != 0) {
    end.cause = "the relay closed the link with code " + std::to_string(close_code);
  } else {
    end.cause = "link ended: " + error.message();
  }
  return end;
}

// Serves one established link until it ends.
template <typename Socket>
net::awaitable<LinkEnd> serve_link(std::shared_ptr<Socket> socket, std::shared_ptr<Links> links, int generation) {
  const auto executor = co_await net::this_coro::executor;
  auto sink = std::make_shared<OutgoingQueue>(
      executor, [socket](std::string text) { return write_frame(socket, std::move(text)); });
  auto linked = std::make_shared<bool>(true);
  // This raises the open-link count, so closed must follow once the loop ends; otherwise the count
  // stays too high and later relink requests keep waiting.
  if (links->opened()) sink->push(R"({"korvane_relay_control":"pair_start"})");
  net::co_spawn(executor, ping_while_linked(socket, linked), net::detached);

  beast::flat_buffer buffer;
  boost::system::error_code error;
  for (;;) {
    std::size_t bytes = 0;
    std::tie(error, bytes) = co_await socket->async_read(buffer, as_result);
    if (error) break;
    const std::string text = beast::buffers_to_string(buffer.data());
    // async_read appends to the buffer, so without this the next text would still begin with the
    // old message.
    buffer.consume(buffer.size());
    boost::system::error_code parse_error;
    const json::value message = json::parse(text, parse_error);
    // A text that is not JSON is skipped and the link stays up.
    if (parse_error) continue;
    if (message.is_object() && message.get_object().contains(control_key)) {
      take_control(message.get_object(), *links, generation);
    } else {
      // The original text is passed on, not the parsed value, along with the queue of the link it
      // came in on.
      links->bridge().from_relay(text, sink);
    }
  }
  *linked = false;
  // The queue closes before Links is told, so nothing more is queued for the ended link. Both
  // happen before the return, so the open count is already lowered when keep_generation goes on.
  sink->close();
  links->closed(generation, sink);
  // The close reason is read only when the error says a close took place; a broken connection
  // counts as code 0.
  co_return how_it_ended(error, error == websocket::error::closed ? socket->reason().code : 0);
}

// The WebSocket handshake on a connected stream, then the link until it ends.
template <typename Socket>
net::awaitable<LinkEnd> open_and_serve(std::shared_ptr<Socket> socket, std::shared_ptr<Links> links, int generation,
                                       std::string host) {
  Bridge& bridge = links->bridge();
  prepare_handshake(*socket, bridge);
  websocket::response_type answer;
  if (auto [error] = co_await socket->async_handshake(answer, host, bridge.address().target, as_result); error) {
    // Only a declined upgrade comes with a complete HTTP answer whose status and Retry-After can
    // steer the retry.
    if (error == websocket::error::upgrade_declined) co_return handshake_refused(answer);
    co_return attempt_failed("the relay refused the link: " + error.message());
  }
  std::cerr << "korvane-device: linked to " << bridge.options().relay << std::endl;
  co_return co_await serve_link(socket, links, generation);
}

}  // namespace

net::awaitable<LinkEnd> run_link(std::shared_ptr<Links> links, int generation) {
  const auto executor = co_await net::this_coro::executor;
  const RelayAddress& address = links->bridge().address();
  net::ip::tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] = co_await resolver.async_resolve(address.host, address.port, as_result);
  if (resolve_error) co_return attempt_failed("cannot find " + address.host + ": " + resolve_error.message());
  beast::tcp_stream stream(executor);
  stream.expires_after(connect_time_limit);
  if (auto [error, endpoint] = co_await stream.async_connect(endpoints, as_result); error) {
    co_return attempt_failed("cannot connect to " + address.host + ": " + error.message());
  }
  // From here the WebSocket stream's own timeouts apply, and Beast requires the tcp_stream timer
  // to be off so that the two do not clash.
  stream.expires_never();
  const std::string host = address.host + ":" + address.port;
  if (address.tls) {
    auto socket = std::make_shared<TlsSocket>(std::move(stream), links->tls());
    // The server name must be set before the TLS handshake, so that a server with several names
    // can choose the matching certificate.
    SSL_set_tlsext_host_name(socket->next_layer().native_handle(), address.host.c_str());
    // The context's verify_peer checks the certificate chain; this also requires the certificate
    // to be for this host. It takes the bare name, without the port that host carries.
    socket->next_layer().set_verify_callback(net::ssl::host_name_verification(address.host));
    if (auto [error] = co_await socket->next_layer().async_handshake(net::ssl::stream_base::client, as_result); error) {
      co_return attempt_failed("TLS with " + address.host + " failed: " + error.message());
    }
    co_return co_await open_and_serve(socket, links, generation, host);
  }
  co_return co_await open_and_serve(std::make_shared<PlainSocket>(std::move(stream)), links, generation, host);
}

}  // namespace korvane::device_bridge
