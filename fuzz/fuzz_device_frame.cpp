// Bytes as a text frame from a device that has one request waiting for its answer.
#include "device/device_frames.hpp"

#include <cstddef>
#include <cstdint>

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static boost::asio::io_context runtime;
  PendingRequests pending;
  const auto slot = std::make_shared<ReplySlot>(runtime.get_executor());
  pending.entries.emplace("kvr-01J0000000000000000000000",
                          PendingRequest{"owner", 7, ReplySender(slot, runtime.get_executor())});
  handle_text_frame({reinterpret_cast<const char*>(data), size}, pending, "device");
  pending.entries.clear();
  // Runs the delivery the frame led to, so that nothing piles up between inputs.
  runtime.restart();
  runtime.poll();
  return 0;
}
