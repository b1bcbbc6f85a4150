#include "device/device_sink.hpp"

#include "http/types.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace korvane {
namespace {

namespace net = boost::asio;

// The header of a final, unmasked text frame: the relay's frames to a device are never masked,
// never fragmented and never compressed.
class TextFrameHeader {
 public:
  explicit TextFrameHeader(std::uint64_t payload_size) {
    bytes_[0] = 0x81;
    if (payload_size < 126) {
      bytes_[1] = static_cast<unsigned char>(payload_size);
      size_ = 2;
      return;
    }
    const std::size_t length_bytes = payload_size <= 0xFFFF ? 2 : 8;
    bytes_[1] = length_bytes == 2 ? 126 : 127;
    for (std::size_t i = 0; i < length_bytes; ++i) {
      bytes_[1 + length_bytes - i] = static_cast<unsigned char>(payload_size >> (8 * i));
    }
    size_ = 2 + length_bytes;
  }

  net::const_buffer buffer() const { return net::buffer(bytes_.data(), size_); }

 private:
  std::array<unsigned char, 10> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace

bool send_frame(DeviceSink& sink, std::string_view text) {
  const TextFrameHeader header(text.size());
  return sink.socket.next_layer().send_whole(std::array{header.buffer(), net::buffer(text)});
}

net::awaitable<bool> send_frame_once_taken(DeviceSink& sink, std::string_view text) {
  const TextFrameHeader header(text.size());
  const std::array pieces{header.buffer(), net::buffer(text)};
  auto [error] = co_await sink.socket.next_layer().async_send_whole(pieces, http::as_result);
  co_return !error;
}

net::awaitable<void> send_close(std::shared_ptr<DeviceSink> sink, boost::beast::websocket::close_reason reason) {
  co_await sink->socket.async_close(reason, http::as_result);
}

void fail_pending(PendingRequests& pending) {
  std::vector<PendingRequest> failed;
  {
    std::lock_guard lock(pending.mutex);
    failed.reserve(pending.entries.size());
    for (auto& [relay_id, request] : pending.entries) failed.push_back(std::move(request));
    pending.entries.clear();
  }
  // Dropping the entries, outside the lock, closes every reply channel.
}

}  // namespace korvane
