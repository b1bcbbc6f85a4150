#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/websocket/stream_base.hpp>

namespace korvane::bench {

// The handshake headers of a bench device: its id, the shared secret, and a forwarded address of
// its own, as each device behind a proxy has, so that the per-address limits never stop a set-up.
boost::beast::websocket::stream_base::decorator device_headers(std::string device_id);

// Devices on their own thread that answer every request with a small tool result, at once or after
// `reply_delay`. Each asks for `codes_each` pairing codes when it connects (a device holds at most
// five at a time).
class EchoDevices {
 public:
  // Connects `count` devices named prefix-0, prefix-1, … to ws://127.0.0.1:port/device.
  EchoDevices(unsigned short port, const std::string& prefix, std::size_t count, std::size_t codes_each,
              std::chrono::milliseconds reply_delay = {});
  ~EchoDevices();

  // Device i's codes are numbers i * codes_each to (i + 1) * codes_each - 1.
  const std::vector<std::string>& pairing_codes() const { return pairing_codes_; }
  std::size_t connected() const { return connected_; }
  // Closes every link.
  void disconnect();

 private:
  std::unique_ptr<boost::asio::io_context> io_ = std::make_unique<boost::asio::io_context>(1);
  std::vector<std::string> pairing_codes_;
  std::atomic<std::size_t> connected_ = 0;
  std::thread thread_;
};

}  // namespace korvane::bench
