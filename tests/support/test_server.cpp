#include "support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace korvane::testing {

TestServer::TestServer(std::shared_ptr<const http::Router> router, http::ServerLimits limits) {
  using boost::asio::ip::tcp;
  tcp::acceptor acceptor(runtime_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  port_ = acceptor.local_endpoint().port();
  boost::asio::co_spawn(runtime_, http::accept_connections(std::move(acceptor), std::move(router), limits),
                        boost::asio::detached);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { runtime_.run(); });
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  runtime_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

}  // namespace korvane::testing
