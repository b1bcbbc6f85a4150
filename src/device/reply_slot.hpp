#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace korvane {

// A device's answer as the relay passes it on.
struct DeviceAnswer {
  // As the device wrote it, with the client's id in place of the relay's.
  std::string text;
  // Whether it is an error by `is_error_reply`'s rules.
  bool is_error = false;
};

// Where the reply of one waiting request lands, owned by the waiting request. It is read and
// written only on that request's runtime; the sending side delivers there.
struct ReplySlot {
  explicit ReplySlot(const boost::asio::any_io_executor& runtime) : wake(runtime) {}

  // The waiting request sleeps on it until its time limit; a delivery cancels it early.
  boost::asio::steady_timer wake;
  std::optional<DeviceAnswer> reply;
  bool link_gone = false;
};

// The sending end of a waiting request's one-shot reply slot. Dropping it unsent tells the
// waiting request that the link went away. A request that has stopped waiting has let go of its
// slot, and what is delivered to it is dropped.
class ReplySender {
 public:
  ReplySender(std::weak_ptr<ReplySlot> slot, boost::asio::any_io_executor runtime)
      : target_(Target{std::move(slot), std::move(runtime)}) {}
  ReplySender(ReplySender&& other) noexcept : target_(std::exchange(other.target_, std::nullopt)) {}
  ReplySender& operator=(ReplySender&& other) noexcept;
  ~ReplySender();

  void send(DeviceAnswer reply);

 private:
  struct Target {
    std::weak_ptr<ReplySlot> slot;
    boost::asio::any_io_executor runtime;
  };

  // Delivers the reply, or the end of the link when there is none.
  void deliver(std::optional<DeviceAnswer> reply);

  std::optional<Target> target_;
};

}  // namespace korvane
