#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace korvane::device_bridge {

// Texts written one at a time, in the order given, by `write`; everything on one thread.
class OutgoingQueue : public std::enable_shared_from_this<OutgoingQueue> {
 public:
  // Writes one text; false when the stream is broken.
  using Write = std::function<boost::asio::awaitable<bool>(std::string)>;

  OutgoingQueue(boost::asio::any_io_executor executor, Write write);

  void push(std::string text);
  // Drops what is queued and writes nothing more.
  void close();

 private:
  static boost::asio::awaitable<void> drain(std::shared_ptr<OutgoingQueue> self);

  boost::asio::any_io_executor executor_;
  Write write_;
  std::deque<std::string> queued_;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace korvane::device_bridge
