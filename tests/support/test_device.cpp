/*
 * Plays the device's end of a link with synchronous calls, so no thread has to run the io_context.
 * Construction connects and upgrades, throwing if either fails. Each read takes the next message
 * for good, so callers must read in the order the relay sends.
 */
#include "support/test_device.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/json/parse.hpp>

#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>

namespace korvane::testing {

namespace websocket = boost::beast::websocket;

TestDevice::TestDevice(unsigned short port, std::string_view device_id, std::string_view secret) : socket_(io_) {
  socket_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
  descriptor_ = socket_.next_layer().native_handle();
  timeval timeout{5, 0};
  ::setsockopt(socket_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  socket_.read_message_max(64 * 1024 * 1024);
  socket_.auto_fragment(false);
  const std::string id(device_id);
  const std::string authorization = "Bearer " + std::string(secret);
  // Must be set before the handshake, whose upgrade request it fills in. The strings are captured
  // by value because the stream keeps the decorator after the constructor returns.
  socket_.set_option(websocket::stream_base::decorator([id, authorization](websocket::request_type& request) {
    request.set("X-Korvane-Device-Id", id);
    request.set(boost::beast::http::field::authorization, authorization);
  }));
  socket_.handshake("127.0.0.1", "/device");
}

void TestDevice::send(std::string_view text) {
  socket_.text(true);
  socket_.write(boost::asio::buffer(text.data(), text.size()));
}

void TestDevice::send_binary(std::string_view bytes) {
  socket_.binary(true);
  socket_.write(boost::asio::buffer(bytes.data(), bytes.size()));
}

void TestDevice::ping() { socket_.ping({}); }

std::optional<std::string> TestDevice::receive() {
  buffer_.clear();
  boost::beast::error_code error;
  socket_.read(buffer_, error);
  if (error) return std::nullopt;
  return boost::beast::buffers_to_string(buffer_.data());
}

boost::json::value TestDevice::receive_json() {
  const auto text = receive();
  if (!text) throw std::runtime_error("the relay sent nothing");
  return boost::json::parse(*text);
}

// Takes the very next message as the answer, so an earlier one left unread would be parsed in its
// place.
std::string TestDevice::pair() {
  send(R"({"korvane_relay_control":"pair_start"})");
  return std::string(receive_json().at("pairing_code").as_string());
}

// Reads once: a message still waiting is consumed and gives nothing, as does a link cut without a
// close frame.
std::optional<websocket::close_reason> TestDevice::closed_by_relay() {
  buffer_.clear();
  boost::beast::error_code error;
  socket_.read(buffer_, error);
  if (error != websocket::error::closed) return std::nullopt;
  return socket_.reason();
}

void TestDevice::close() {
  boost::beast::error_code ignored;
  socket_.close(websocket::close_code::normal, ignored);
}

}  // namespace korvane::testing

namespace korvane::testing {

// Ends a blocked read but leaves the descriptor open, since socket_ still owns it and closes it
// later.
void TestDevice::shutdown() { ::shutdown(descriptor_, SHUT_RDWR); }

void TestDevice::shrink_receive_buffer() {
  const int bytes = 4096;
  ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace korvane::testing
