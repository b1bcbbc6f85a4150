/*
 * Serves a router on a loopback port the system picks, accepting in a coroutine while a separate
 * thread runs the runtimes.
 */
#include "support/test_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace korvane::testing {

TestServer::TestServer(std::shared_ptr<const http::Router> router, http::ServerLimits limits) {
  using boost::asio::ip::tcp;
  auto acceptor = std::make_shared<tcp::acceptor>(runtimes_.first(),
                                                  tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  // Read before the acceptor is moved away.
  port_ = acceptor->local_endpoint().port();
  boost::asio::co_spawn(runtimes_.first(),
                        http::accept_connections(std::move(acceptor), std::move(router), limits, runtimes_, serving_),
                        boost::asio::detached);
  runner_ = std::thread([this] { runtimes_.run(); });
}

TestServer::~TestServer() { stop(); }

// May be called again, as the destructor does: once joined, the thread is no longer joinable.
void TestServer::stop() {
  runtimes_.stop();
  if (runner_.joinable()) runner_.join();
}

}  // namespace korvane::testing
