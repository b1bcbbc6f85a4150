#pragma once

#include "http/types.hpp"

#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>
#include <optional>

#include <sys/uio.h>

namespace korvane::http {

// A frame or a serialized answer comes in a handful of pieces: a header, and the body's.
inline constexpr std::size_t max_send_pieces = 16;

std::size_t send_pieces_at_once(int descriptor, const iovec* pieces, std::size_t count, beast::error_code& error);

// Sends what the socket takes at once, from up to `max_send_pieces` pieces of `buffers`: it never
// waits and never raises SIGPIPE. A socket that takes nothing says would_block.
template <typename ConstBufferSequence>
std::size_t send_at_once(int descriptor, const ConstBufferSequence& buffers, beast::error_code& error) {
  std::array<iovec, max_send_pieces> pieces{};
  std::size_t count = 0;
  for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && count < pieces.size();
       ++it) {
    const net::const_buffer piece(*it);
    if (piece.size() == 0) continue;
    pieces[count++] = iovec{const_cast<void*>(piece.data()), piece.size()};
  }
  return send_pieces_at_once(descriptor, pieces.data(), count, error);
}

// A second descriptor of a connection's socket, for another runtime's thread to write an answer on
// while the connection waits for it. Its writes take what the socket takes at once and say
// would_block for the rest. Being a descriptor of its own, it keeps the socket open for as long as
// it lives, even when the connection's runtime closes its descriptor meanwhile: a write through it
// can only ever reach the connection's own client, never one whose socket got the number since.
class SharedSendSide {
 public:
  // A second descriptor of `socket_descriptor`; none when the process has no descriptor to spare.
  static std::optional<SharedSendSide> of(int socket_descriptor);
  SharedSendSide(SharedSendSide&& other) noexcept;
  SharedSendSide& operator=(SharedSendSide&&) = delete;
  ~SharedSendSide();

  // A SyncWriteStream's writes.
  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, beast::error_code& error) {
    return send_at_once(descriptor_, buffers, error);
  }
  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code error;
    const std::size_t written = write_some(buffers, error);
    if (error) throw beast::system_error(error);
    return written;
  }

 private:
  explicit SharedSendSide(int descriptor) : descriptor_(descriptor) {}

  int descriptor_;
};

}  // namespace korvane::http
