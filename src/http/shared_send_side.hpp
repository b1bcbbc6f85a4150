#pragma once

#include "http/types.hpp"

#include <boost/asio/buffer.hpp>

#include <array>
#include <cstddef>
#include <optional>

#include <sys/uio.h>

namespace korvane::http {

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
    std::array<iovec, max_pieces> pieces;
    std::size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && count < max_pieces;
         ++it) {
      const net::const_buffer piece(*it);
      if (piece.size() == 0) continue;
      pieces[count++] = iovec{const_cast<void*>(piece.data()), piece.size()};
    }
    return send(pieces.data(), count, error);
  }
  template <typename ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    beast::error_code error;
    const std::size_t written = write_some(buffers, error);
    if (error) throw beast::system_error(error);
    return written;
  }

 private:
  // A serialized answer comes in a handful of pieces: the header, and the body's.
  static constexpr std::size_t max_pieces = 16;

  explicit SharedSendSide(int descriptor) : descriptor_(descriptor) {}
  std::size_t send(const iovec* pieces, std::size_t count, beast::error_code& error);

  int descriptor_;
};

}  // namespace korvane::http
