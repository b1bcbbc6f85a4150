#pragma once

#include "live/relay_state.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace korvane {

// The relay's background tasks, on one executor: one hands the usage counters to the back end
// every `period`, the first time at once, missed ticks firing at once; the other has the back end
// drop the records past `retention`, at once and then hourly.
class BackgroundTasks : public std::enable_shared_from_this<BackgroundTasks> {
 public:
  static std::shared_ptr<BackgroundTasks> start(std::shared_ptr<const RelayState> state,
                                                boost::asio::any_io_executor executor, std::chrono::seconds period,
                                                Retention retention);

  // Each task ends once what it is doing is done. On the tasks' executor.
  void stop();
  // Whether a task has not ended yet.
  bool running() const { return running_ > 0; }

  BackgroundTasks(std::shared_ptr<const RelayState> state, boost::asio::any_io_executor executor);

 private:
  static boost::asio::awaitable<void> flush_periodically(std::shared_ptr<BackgroundTasks> self,
                                                          std::chrono::seconds period);
  static boost::asio::awaitable<void> drop_stale_periodically(std::shared_ptr<BackgroundTasks> self,
                                                               Retention retention);
  void spawn(boost::asio::awaitable<void> task, const char* name);

  std::shared_ptr<const RelayState> state_;
  boost::asio::steady_timer flush_timer_;
  boost::asio::steady_timer sweep_timer_;
  bool stopping_ = false;
  int running_ = 0;
};

}  // namespace korvane
