#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace korvane::http {

// Whether two executors belong to one runtime, whose one thread runs the handlers of both.
bool same_runtime(const boost::asio::any_io_executor& one, const boost::asio::any_io_executor& other);

// One single-threaded runtime per thread. New connections are dealt out in turn; a connection
// runs on one runtime at a time, so its handlers never run concurrently and need no strand. It
// moves, between two requests, to the runtime that keeps finishing its requests (the one serving
// the device link its calls go to; see connection_loop.hpp). Other work that crosses runtimes (a
// request waiting on a device link elsewhere) goes through thread-safe channels and posts.
class Runtimes {
 public:
  explicit Runtimes(unsigned count);
  // Every runtime is shut down before any is destroyed: a coroutine dropped by one may own a
  // socket of another.
  ~Runtimes();
  Runtimes(const Runtimes&) = delete;
  Runtimes& operator=(const Runtimes&) = delete;

  boost::asio::io_context& first() { return *runtimes_.front(); }
  // The runtime for the next connection.
  boost::asio::io_context& next();

  // Runs every runtime, each on a thread of its own (the first on the calling thread), until stop().
  // Each thread batches its log lines while its runtime runs, and writes what is left when it stops.
  void run();
  // Makes run() return once every runtime has stopped; callable from any thread.
  void stop();

 private:
  // Exposes the shutdown that io_context's destructor would otherwise do on its own.
  class Runtime : public boost::asio::io_context {
   public:
    Runtime() : boost::asio::io_context(1) {}
    using boost::asio::io_context::destroy;
    using boost::asio::io_context::shutdown;
  };

  std::vector<std::unique_ptr<Runtime>> runtimes_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keep_running_;
  std::atomic<std::size_t> turn_ = 0;
};

}  // namespace korvane::http
