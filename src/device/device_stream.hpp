#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace korvane {

class DeviceSendQueue;

// The TCP stream under a device's WebSocket. Any thread may hand it whole frames to send: the first
// writer in line writes what the socket takes at once, and the link's runtime writes the rest, in
// the order the frames were handed over. The WebSocket layer's own writes (its handshake answer,
// pongs, close frames) join the same line, so that no frame is ever cut into by another.
class DeviceTcpStream : public boost::beast::tcp_stream {
 public:
  DeviceTcpStream(boost::beast::tcp_stream&& stream, std::chrono::milliseconds send_time_limit);
  DeviceTcpStream(DeviceTcpStream&&) = delete;
  ~DeviceTcpStream();

  // Hands `pieces` over as one whole; callable from any thread. False once the socket sends no more:
  // it failed, was closed, or a close frame went out.
  bool send_whole(std::span<const boost::asio::const_buffer> pieces);

  // As `send_whole`, completing once the socket has taken the whole: a sender that waits for it
  // sends no faster than the device reads.
  template <typename WriteToken>
  auto async_send_whole(std::span<const boost::asio::const_buffer> pieces, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code)>(
        [this](auto handler, std::span<const boost::asio::const_buffer> whole) {
          hand_over(whole, std::move(handler), false);
        },
        token, pieces);
  }

  // The WebSocket layer's writes, each taken whole and completed once the socket has taken it.
  // Unlike the relay's frames, they are taken after a close frame too: the layer answers a device's
  // close frame with its own.
  template <typename ConstBufferSequence, typename WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& sequence) {
          const std::vector<boost::asio::const_buffer> pieces(boost::asio::buffer_sequence_begin(sequence),
                                                              boost::asio::buffer_sequence_end(sequence));
          const std::size_t size = boost::asio::buffer_size(sequence);
          hand_over(
              pieces,
              [handler = std::move(handler), size](boost::system::error_code error) mutable {
                std::move(handler)(error, error ? 0 : size);
              },
              true);
        },
        token, buffers);
  }

  // Closes the socket; on its runtime. Nothing is written to it after.
  void close_socket();

 private:
  void hand_over(std::span<const boost::asio::const_buffer> pieces,
                 boost::asio::any_completion_handler<void(boost::system::error_code)> taken, bool from_websocket);

  std::shared_ptr<DeviceSendQueue> queue_;
};

// Found by argument-dependent lookup when the WebSocket layer tears a device link down. Ending the
// link does not wait for the device to close its side: a device that broke the protocol could
// otherwise hold the link, and the requests waiting on it, for as long as it liked.
template <typename TeardownHandler>
void async_teardown(boost::beast::role_type, DeviceTcpStream& stream, TeardownHandler&& handler) {
  boost::system::error_code ignored;
  stream.socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
  boost::asio::post(stream.get_executor(), boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler),
                                                                           boost::system::error_code{}));
}

// Found by argument-dependent lookup when the WebSocket layer closes the socket (its time limits).
inline void beast_close_socket(DeviceTcpStream& stream) { stream.close_socket(); }

}  // namespace korvane
