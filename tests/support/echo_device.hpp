#pragma once

#include "support/test_device.hpp"

#include <boost/json/value.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane::testing {

// A device that answers on its own thread: "initialize" and "tools/list" with fixed results,
// "tools/call" by echoing its params, except the tool "never_answers". Every frame it gets
// is kept.
class EchoDevice {
 public:
  EchoDevice(unsigned short port, std::string_view device_id);
  ~EchoDevice();

  std::vector<std::string> frames();
  // Ends the link from the device's side.
  void disconnect();

 private:
  void answer_until_closed();

  TestDevice device_;
  std::mutex mutex_;
  std::vector<std::string> frames_;
  std::atomic<bool> answering_{true};
  std::thread thread_;
};

}  // namespace korvane::testing
