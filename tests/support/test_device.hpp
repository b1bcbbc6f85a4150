#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::testing {

// A device stand-in: a blocking WebSocket client on /device whose reads give up after a few
// seconds, so a test that goes wrong fails instead of hanging.
class TestDevice {
 public:
  TestDevice(unsigned short port, std::string_view device_id, std::string_view secret);

  void send(std::string_view text);
  void send_binary(std::string_view bytes);
  void ping();
  // The next text message, or nothing when the link ended (or nothing came in time).
  std::optional<std::string> receive();
  boost::json::value receive_json();
  // Asks for a pairing code and returns it; also shows that every earlier frame was handled.
  std::string pair();
  // The close reason, once the relay closed the link.
  std::optional<boost::beast::websocket::close_reason> closed_by_relay();
  void close();
  // Cuts the TCP connection; safe while another thread is blocked reading.
  void shutdown();
  // Keeps the kernel from buffering much for this device, so a relay that sends to a device that
  // does not read soon has to wait.
  void shrink_receive_buffer();

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> socket_;
  boost::beast::flat_buffer buffer_;
  int descriptor_ = -1;  // kept apart from the socket object, which the reading thread owns
};

}  // namespace korvane::testing
