/*
 * Duplicates a socket's descriptor under single ownership and writes gathered pieces to it without
 * blocking. The outcome is a byte count, possibly short, or an error code with a count of zero.
 */
#include "http/shared_send_side.hpp"

#include <boost/asio/error.hpp>

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvane::http {

std::optional<SharedSendSide> SharedSendSide::of(int socket_descriptor) {
  const int descriptor = ::fcntl(socket_descriptor, F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) return std::nullopt;
  return SharedSendSide(descriptor);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
SharedSendSide::SharedSendSide(SharedSendSide&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

SharedSendSide::~SharedSendSide() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::size_t send_pieces_at_once(int descriptor, const iovec* pieces, std::size_t count, beast::error_code& error) {
  error = {};
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(pieces);
  message.msg_iovlen = count;
  for (;;) {
    // Non-blocking is asked for per call because duplicated descriptors share their status flags:
    // setting O_NONBLOCK here would change the connection's descriptor too.
    const ssize_t sent = ::sendmsg(descriptor, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent);
    if (errno == EINTR) continue;
    error = errno == EAGAIN || errno == EWOULDBLOCK ? beast::error_code(net::error::would_block)
                                                    : beast::error_code(errno, boost::system::system_category());
    return 0;
  }
}

}  // namespace korvane::http
