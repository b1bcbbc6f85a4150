#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace korvane::testing {

namespace bhttp = boost::beast::http;
using Reply = bhttp::response<bhttp::string_body>;

// A blocking client connection to 127.0.0.1 whose reads give up after a few seconds, so a test
// that goes wrong fails instead of hanging.
class Connection {
 public:
  explicit Connection(unsigned short port, std::chrono::milliseconds read_timeout = std::chrono::seconds(5));
  // A connection whose receive buffer, and so the window it offers the server, holds about this much.
  static Connection receiving_at_most(unsigned short port, int receive_buffer_bytes);

  void send(const bhttp::request<bhttp::string_body>& request);
  // Sends the request with its Host header and length set, and reads the reply.
  Reply round_trip(bhttp::request<bhttp::string_body> request);
  void send_raw(std::string_view bytes);
  Reply read_reply();
  // Reads the reply to a HEAD request, which has headers only.
  Reply read_head_reply();
  // Everything the server sends until it closes the connection (or the read timeout passes).
  std::string read_until_closed();
  // Whether the server has closed the connection (no data, end of stream) within the read timeout.
  bool closed_by_server();

 private:
  Connection(unsigned short port, std::chrono::milliseconds read_timeout, int receive_buffer_bytes);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// One request on a fresh connection.
Reply exchange(unsigned short port, bhttp::request<bhttp::string_body> request);
Reply fetch(unsigned short port, bhttp::verb method, std::string_view target, std::string body = {},
            std::string_view content_type = {});

}  // namespace korvane::testing
