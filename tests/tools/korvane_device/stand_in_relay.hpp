#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::testing {

// One attempt of a device at a link: its handshake request, which the test answers by accepting
// the link or with an HTTP status. Reads give up after 10 s, so a test that goes wrong fails.
class StandInLink {
 public:
  StandInLink(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket,
              boost::beast::http::request<boost::beast::http::string_body> request);

  std::string header(std::string_view name) const;
  void accept();
  // Answers the handshake with `status` and, when given, a Retry-After header.
  void refuse(unsigned status, std::string_view retry_after = {});

  void send(std::string_view text);
  // The next text message, or nothing when the link ended or nothing came in time.
  std::optional<std::string> receive();
  // The "id" of the next message, as its JSON text; empty when none came.
  std::string receive_id();
  // Sends a close frame with `code` and waits for the device's.
  void close(unsigned short code);

 private:
  boost::asio::io_context& io_;
  boost::beast::http::request<boost::beast::http::string_body> request_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> socket_;
  boost::beast::flat_buffer buffer_;
};

// A WebSocket server on 127.0.0.1 and a free port that stands in for the relay's /device, so a
// test sees what a device sends and chooses how the "relay" answers. Everything runs on the
// test's own thread, one operation at a time.
class StandInRelay {
 public:
  StandInRelay();

  // "http://127.0.0.1:PORT", the address to give a device.
  std::string address() const;
  // The next attempt at a link, once its handshake request came; nothing when no device
  // connected within `limit`.
  std::unique_ptr<StandInLink> next_attempt(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
};

}  // namespace korvane::testing
