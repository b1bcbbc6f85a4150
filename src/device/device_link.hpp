#pragma once

#include <memory>
#include <string>

namespace korvane {

// The send half of a device's socket, its requests awaiting replies, and the signal that a newer
// connection replaced it; all three are defined by the device socket task.
struct DeviceSink;
struct PendingRequests;
struct CloseSignal;

// One live connection of a device, registered under its device id.
struct DeviceLink {
  std::string epoch;
  std::shared_ptr<DeviceSink> sink;
  std::shared_ptr<PendingRequests> pending;
  std::shared_ptr<CloseSignal> close_signal;
};

}  // namespace korvane
