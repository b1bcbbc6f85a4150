#include "device/device_stream.hpp"

#include "http/shared_send_side.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <list>
#include <mutex>
#include <optional>
#include <string>

namespace korvane {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using Taken = net::any_completion_handler<void(error_code)>;

// A close frame the relay sends starts with this byte: a final frame of opcode 8.
constexpr unsigned char close_frame_start = 0x88;

bool starts_close_frame(std::span<const net::const_buffer> pieces) {
  for (const net::const_buffer& piece : pieces) {
    if (piece.size() != 0) return *static_cast<const unsigned char*>(piece.data()) == close_frame_start;
  }
  return false;
}

// The bytes of `pieces` past the first `skip`, in one piece.
std::string bytes_past(std::span<const net::const_buffer> pieces, std::size_t skip) {
  std::string rest;
  rest.reserve(net::buffer_size(pieces) - skip);
  for (const net::const_buffer& piece : pieces) {
    const std::size_t skipped = std::min(skip, piece.size());
    skip -= skipped;
    rest.append(static_cast<const char*>(piece.data()) + skipped, piece.size() - skipped);
  }
  return rest;
}

// What the socket did not take at once of one frame (or of one write of the WebSocket layer).
struct Unsent {
  std::string bytes;
  std::optional<Taken> done;
};

void complete(std::vector<Taken>& handlers, const net::any_io_executor& runtime, error_code error) {
  for (Taken& handler : handlers) {
    net::post(runtime, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
  }
  handlers.clear();
}

}  // namespace

// The line of writes of one device socket, shared between the threads that hand frames over and
// the link's runtime. A sender writes to the descriptor itself only under the lock and only while
// nothing is in line; the link's runtime writes what is in line. The descriptor is closed only under
// the lock, so that a sender's write can never reach a socket that got the number since.
class DeviceSendQueue : public std::enable_shared_from_this<DeviceSendQueue> {
 public:
  DeviceSendQueue(DeviceTcpStream& stream, std::chrono::milliseconds time_limit)
      : stream_(&stream),
        descriptor_(stream.socket().native_handle()),
        runtime_(stream.get_executor()),
        time_limit_(time_limit),
        watchdog_(runtime_) {}

  bool send(std::span<const net::const_buffer> pieces, std::optional<Taken> done, bool from_websocket) {
    std::vector<Taken> sent;
    std::vector<Taken> failed;
    bool accepted = true;
    {
      std::lock_guard lock(mutex_);
      accepted = !ended_ && (from_websocket || !close_frame_sent_);
      if (accepted) {
        if (from_websocket && starts_close_frame(pieces)) close_frame_sent_ = true;
        accepted = line_up(pieces, done, failed);
      }
      if (done) (accepted ? sent : failed).push_back(std::move(*done));
    }
    complete(sent, runtime_, {});
    complete(failed, runtime_, net::error::operation_aborted);
    return accepted;
  }

  // On the link's runtime.
  void close() {
    std::vector<Taken> failed;
    {
      std::lock_guard lock(mutex_);
      end_sending(failed);
    }
    complete(failed, runtime_, net::error::operation_aborted);
  }

  void stream_gone() {
    std::vector<Taken> failed;
    {
      std::lock_guard lock(mutex_);
      stream_ = nullptr;
      stop_writing(failed);
    }
    complete(failed, runtime_, net::error::operation_aborted);
  }

 private:
  // Writes what the socket takes now when nothing is in line, and puts the rest in line; `done`
  // stays with the caller unless it was put in line. False when the socket failed.
  bool line_up(std::span<const net::const_buffer> pieces, std::optional<Taken>& done, std::vector<Taken>& failed) {
    std::size_t sent = 0;
    if (!draining_) {
      error_code error;
      sent = http::send_at_once(descriptor_, pieces, error);
      if (error && error != net::error::would_block) {
        stop_writing(failed);
        return false;
      }
      if (sent == net::buffer_size(pieces)) return true;
    }
    unsent_.push_back(Unsent{bytes_past(pieces, sent), std::exchange(done, std::nullopt)});
    if (!draining_) {
      draining_ = true;
      net::post(runtime_, [self = shared_from_this()] { self->drain(); });
    }
    return true;
  }

  // On the link's runtime: writes the frames in line one after the other, each through the
  // runtime's own wait for the socket to take more. While one is written, the frames handed over
  // meanwhile join the line.
  void drain() {
    std::lock_guard lock(mutex_);
    if (ended_ || unsent_.empty()) {
      draining_ = false;
      return;
    }
    // The frame leaves the line with its write, which owns it until the write completes.
    auto head = std::make_shared<Unsent>(std::move(unsent_.front()));
    unsent_.pop_front();
    head_deadline_ = std::chrono::steady_clock::now() + time_limit_;
    watch();
    net::async_write(stream_->socket(), net::buffer(head->bytes),
                     [self = shared_from_this(), head](const error_code& error, std::size_t) {
                       self->written(*head, error);
                     });
  }

  void written(Unsent& head, const error_code& error) {
    std::vector<Taken> sent;
    std::vector<Taken> failed;
    if (head.done) (error ? failed : sent).push_back(std::move(*head.done));
    {
      std::lock_guard lock(mutex_);
      head_deadline_.reset();
      if (error) stop_writing(failed);
    }
    complete(sent, runtime_, {});
    complete(failed, runtime_, net::error::operation_aborted);
    drain();
  }

  // A frame the device does not take in time is abandoned half-way: the socket can only be closed
  // then. The watchdog waits for the deadline of the frame that armed it and, if a later frame is at
  // the head of the line by then, waits again: a busy link sets its timer once per time limit, not
  // once per frame. Under the lock, on the link's runtime.
  void watch() {
    if (watchdog_waiting_ || !head_deadline_) return;
    watchdog_waiting_ = true;
    watchdog_.expires_at(*head_deadline_);
    watchdog_.async_wait([weak_queue = weak_from_this()](const error_code& error) {
      if (const auto queue = weak_queue.lock()) queue->on_watchdog(error);
    });
  }

  void on_watchdog(const error_code& error) {
    std::vector<Taken> failed;
    {
      std::lock_guard lock(mutex_);
      watchdog_waiting_ = false;
      if (error || ended_ || !head_deadline_) return;
      if (std::chrono::steady_clock::now() < *head_deadline_) {
        watch();
        return;
      }
      end_sending(failed);
    }
    complete(failed, runtime_, net::error::timed_out);
  }

  // Under the lock, on the link's runtime. The link's read then fails, and the link ends.
  void end_sending(std::vector<Taken>& failed) {
    stop_writing(failed);
    if (stream_ != nullptr) {
      error_code ignored;
      stream_->socket().close(ignored);
    }
  }

  // Under the lock. A socket whose write failed is left to the link's read, which fails as well.
  void stop_writing(std::vector<Taken>& failed) {
    ended_ = true;
    for (Unsent& unsent : unsent_) {
      if (unsent.done) failed.push_back(std::move(*unsent.done));
    }
    unsent_.clear();
    head_deadline_.reset();
  }

  std::mutex mutex_;
  DeviceTcpStream* stream_;  // none once the stream is gone
  const int descriptor_;
  const net::any_io_executor runtime_;
  const std::chrono::milliseconds time_limit_;
  // A list, not a deque: an idle link's empty line then holds no memory.
  std::list<Unsent> unsent_;
  bool draining_ = false;
  bool ended_ = false;
  bool close_frame_sent_ = false;
  // The frame at the head of the line must be taken by then.
  std::optional<std::chrono::steady_clock::time_point> head_deadline_;
  net::steady_timer watchdog_;
  bool watchdog_waiting_ = false;
};

DeviceTcpStream::DeviceTcpStream(boost::beast::tcp_stream&& stream, std::chrono::milliseconds send_time_limit)
    : boost::beast::tcp_stream(std::move(stream)),
      queue_(std::make_shared<DeviceSendQueue>(*this, send_time_limit)) {}

DeviceTcpStream::~DeviceTcpStream() { queue_->stream_gone(); }

bool DeviceTcpStream::send_whole(std::span<const net::const_buffer> pieces) {
  return queue_->send(pieces, std::nullopt, false);
}

void DeviceTcpStream::close_socket() { queue_->close(); }

void DeviceTcpStream::hand_over(std::span<const net::const_buffer> pieces, Taken taken, bool from_websocket) {
  queue_->send(pieces, std::move(taken), from_websocket);
}

}  // namespace korvane
