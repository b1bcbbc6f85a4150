#pragma once

#include "support/scratch_directory.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvane::testing {

// What a path answers.
struct DocumentAnswer {
  unsigned status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // How long the server waits before it answers.
  std::chrono::milliseconds delay{0};
};

// A real HTTPS server on 127.0.0.1 under a certificate authority made with the openssl command
// for this server alone (its keys live in a scratch directory and go with it). It serves one
// request per connection, one connection at a time, and counts what it is asked.
class DocumentServer {
 public:
  DocumentServer();
  ~DocumentServer();
  DocumentServer(const DocumentServer&) = delete;
  DocumentServer& operator=(const DocumentServer&) = delete;

  // "https://127.0.0.1:PORT" followed by the path.
  std::string url(std::string_view path) const;
  // The PEM file of the certificate authority that signed the server's certificate.
  std::string ca_file() const { return directory_.file("ca.pem"); }

  void serve(const std::string& path, DocumentAnswer answer);
  std::size_t requests_for(const std::string& path) const;
  std::size_t connections() const { return connections_; }
  // The Accept header of the last request.
  std::string last_accept() const;

 private:
  void run();
  void answer_one(boost::asio::ip::tcp::socket socket);

  ScratchDirectory directory_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::atomic<std::size_t> connections_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::map<std::string, DocumentAnswer> answers_;
  std::map<std::string, std::size_t> requests_;
  std::string last_accept_;
  std::thread runner_;
};

}  // namespace korvane::testing
