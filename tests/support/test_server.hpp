#pragma once

#include "http/router.hpp"
#include "http/runtimes.hpp"
#include "http/server.hpp"

#include <memory>
#include <thread>

namespace korvane::testing {

// A real server on 127.0.0.1 and a free port, run by two threads for the life of the object.
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<const http::Router> router, http::ServerLimits limits = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Stops serving; the runtimes and what they own stay until the object goes.
  void stop();

  unsigned short port() const { return port_; }
  // What the server serves, to stop serving as a draining relay does.
  http::Serving& serving() { return *serving_; }
  boost::asio::io_context::executor_type executor() { return runtimes_.first().get_executor(); }

 private:
  http::Runtimes runtimes_{2};
  std::shared_ptr<http::Serving> serving_ = std::make_shared<http::Serving>();
  unsigned short port_ = 0;
  std::thread runner_;
};

}  // namespace korvane::testing
