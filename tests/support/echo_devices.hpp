#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/websocket/stream_base.hpp>

namespace korvane::testing {

// The secret every echo device presents.
inline constexpr std::string_view echo_device_secret = "echo-secret";

// The handshake headers of an echo device: its id, its secret, the process it names when it names
// one, and a forwarded address of its own, as each device behind a proxy has, so that the
// per-address limits never stop a set-up.
boost::beast::websocket::stream_base::decorator device_headers(std::string device_id,
                                                               std::optional<std::string> instance = {});

// Devices on a thread of their own that answer "initialize" and "tools/list" with fixed results and
// "tools/call" by echoing its params, except the tool "never_answers", which they never answer, and
// "sized_answer", which they answer with a text of its argument "bytes" bytes; at once or after
// `reply_delay`. Each asks for `codes_each` pairing codes when it connects (a device holds at most
// five at a time).
class EchoDevices {
 public:
  // Connects `count` devices named prefix-0, prefix-1, … to ws://127.0.0.1:port/device.
  EchoDevices(unsigned short port, const std::string& prefix, std::size_t count, std::size_t codes_each,
              std::chrono::milliseconds reply_delay = {});
  // One device named `device_id` that keeps every frame it gets, and names the process behind its
  // link as `instance` when given.
  EchoDevices(unsigned short port, const std::string& device_id, std::optional<std::string> instance = {});
  ~EchoDevices();

  // Device i's codes are numbers i * codes_each to (i + 1) * codes_each - 1.
  const std::vector<std::string>& pairing_codes() const { return pairing_codes_; }
  std::size_t connected() const { return connected_; }
  // The frames the devices got so far, when they keep them.
  std::vector<std::string> frames();
  // Ends every link from the devices' side.
  void disconnect();

 private:
  void start(unsigned short port, const std::vector<std::string>& device_ids, std::size_t codes_each,
             std::chrono::milliseconds reply_delay, bool keep_frames, std::optional<std::string> instance = {});

  std::unique_ptr<boost::asio::io_context> io_ = std::make_unique<boost::asio::io_context>(1);
  std::vector<std::string> pairing_codes_;
  std::atomic<std::size_t> connected_ = 0;
  std::atomic<std::size_t> settled_ = 0;
  std::mutex frames_mutex_;
  std::vector<std::string> frames_;
  std::function<void()> start_next_device_;
  std::thread thread_;
};

}  // namespace korvane::testing
