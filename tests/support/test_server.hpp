#pragma once

#include "http/router.hpp"
#include "http/server.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace korvane::testing {

// A real server on 127.0.0.1 and a free port, run by two threads for the life of the object.
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<const http::Router> router, http::ServerLimits limits = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Stops serving; the runtime and what it owns stay until the object goes.
  void stop();

  unsigned short port() const { return port_; }
  boost::asio::io_context::executor_type executor() { return runtime_.get_executor(); }

 private:
  boost::asio::io_context runtime_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace korvane::testing
