/*
 * Speaks HTTP/1.1 to a server on this machine over a blocking socket. A request built by fetch
 * goes through exchange, which opens a connection for it, and round_trip, which completes it,
 * sends it and picks the reader that fits its method. The reply readers share buffer_, which can
 * hold bytes past the reply just read, so later replies on the same connection must be read
 * through it too.
 */
#include "support/http_client.hpp"

#include <sys/socket.h>
#include <sys/time.h>

namespace korvane::testing {

Connection::Connection(unsigned short port, std::chrono::milliseconds read_timeout)
    : Connection(port, read_timeout, 0) {}

// An io_context cannot be moved, so the returned object is built in place in the caller's
// variable.
Connection Connection::receiving_at_most(unsigned short port, int receive_buffer_bytes) {
  return Connection(port, std::chrono::seconds(5), receive_buffer_bytes);
}

// A receive buffer is set before connecting, so that the window scale agreed fits it.
Connection::Connection(unsigned short port, std::chrono::milliseconds read_timeout, int receive_buffer_bytes)
    : socket_(io_) {
  socket_.open(boost::asio::ip::tcp::v4());
  if (receive_buffer_bytes > 0) socket_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer_bytes));
  socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  timeval timeout{};
  // The time is split into whole seconds and the rest in microseconds: 1500 ms becomes 1 s and
  // 500000 µs.
  timeout.tv_sec = static_cast<time_t>(read_timeout.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((read_timeout.count() % 1000) * 1000);
  ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

void Connection::send(const bhttp::request<bhttp::string_body>& request) {
  bhttp::write(socket_, request);
}

void Connection::send_raw(std::string_view bytes) {
  boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()));
}

Reply Connection::read_reply() {
  Reply reply;
  bhttp::read(socket_, buffer_, reply);
  return reply;
}

Reply Connection::read_head_reply() {
  bhttp::response_parser<bhttp::string_body> parser;
  // Ends the message at its headers: a HEAD reply may state the length of a body that is not sent,
  // and the parser would wait for it.
  parser.skip(true);
  bhttp::read(socket_, buffer_, parser);
  return parser.release();
}

std::string Connection::read_until_closed() {
  // Bytes that an earlier read took past the end of its reply come first.
  std::string received = boost::beast::buffers_to_string(buffer_.data());
  buffer_.clear();
  char chunk[4096];
  for (;;) {
    boost::system::error_code error;
    const std::size_t bytes = socket_.read_some(boost::asio::buffer(chunk), error);
    if (error) break;
    received.append(chunk, bytes);
  }
  return received;
}

bool Connection::closed_by_server() {
  char byte;
  boost::system::error_code error;
  // Asks the socket and not buffer_; a byte that arrives is consumed and makes the answer false.
  socket_.read_some(boost::asio::buffer(&byte, 1), error);
  return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
}

Reply Connection::round_trip(bhttp::request<bhttp::string_body> request) {
  request.set(bhttp::field::host, "127.0.0.1");
  request.prepare_payload();
  send(request);
  return request.method() == bhttp::verb::head ? read_head_reply() : read_reply();
}

Reply exchange(unsigned short port, bhttp::request<bhttp::string_body> request) {
  return Connection(port).round_trip(std::move(request));
}

Reply fetch(unsigned short port, bhttp::verb method, std::string_view target, std::string body,
            std::string_view content_type) {
  bhttp::request<bhttp::string_body> request{method, target, 11};
  if (!content_type.empty()) request.set(bhttp::field::content_type, content_type);
  request.body() = std::move(body);
  return exchange(port, std::move(request));
}

}  // namespace korvane::testing
