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

  unsigned short port() const { return port_; }

 private:
  boost::asio::io_context runtime_;
  unsigned short port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace korvane::testing
