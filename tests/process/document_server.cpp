/*
 * Runs an HTTPS server on its own thread so that tests can fetch documents over real TLS. The
 * constructor makes the certificates, loads them, opens the port and then starts the thread; run()
 * accepts connections and hands them to answer_one() one after another. Tests set answers and read
 * counts while that thread works, so the maps and the last Accept header are shared under mutex_,
 * and the connection count and stop flag are atomic.
 */
#include "process/document_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <stdexcept>

namespace korvane::testing {
namespace {

namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

void run_openssl(const std::string& arguments) {
  const std::string command = "openssl " + arguments + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A certificate authority and a certificate for 127.0.0.1 and localhost signed by it.
void make_certificates(const ScratchDirectory& directory) {
  const auto file = [&](std::string_view name) { return directory.file(name); };
  run_openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=korvane-test-ca "
              "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout " +
              file("ca.key") + " -out " + file("ca.pem"));
  run_openssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " +
              file("server.key") + " -out " + file("server.csr"));
  {
    // By default openssl x509 -req copies no extensions from the request, so the names come from
    // this file. A client that connects by IP address looks for it in subjectAltName. Closing the
    // file flushes it before the command below reads it.
    std::FILE* extensions = std::fopen(file("server.ext").c_str(), "w");
    std::fputs("subjectAltName=IP:127.0.0.1,DNS:localhost\n", extensions);
    std::fclose(extensions);
  }
  run_openssl("x509 -req -days 2 -in " + file("server.csr") + " -CA " + file("ca.pem") + " -CAkey " + file("ca.key") +
              " -CAcreateserial -extfile " + file("server.ext") + " -out " + file("server.pem"));
}

}  // namespace

DocumentServer::DocumentServer() {
  make_certificates(directory_);
  tls_.use_certificate_chain_file(directory_.file("server.pem"));
  tls_.use_private_key_file(directory_.file("server.key"), boost::asio::ssl::context::pem);
  // Port 0 lets the system pick a free port; url() reads the real one back from the acceptor.
  const tcp::endpoint any_port(boost::asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(any_port.protocol());
  acceptor_.bind(any_port);
  acceptor_.listen();
  // Starts last, since run() uses the members set up above. The port already listens, so a client
  // may connect before the first accept().
  runner_ = std::thread([this] { run(); });
}

DocumentServer::~DocumentServer() {
  // Must be set before the waking connection: otherwise the thread could take that connection,
  // still see false and block in accept() again, and join() would not return.
  stopping_ = true;
  // A connection of its own wakes the accepting thread, which then sees that it must stop.
  boost::system::error_code ignored;
  tcp::socket waker(io_);
  waker.connect(acceptor_.local_endpoint(), ignored);
  runner_.join();
}

std::string DocumentServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
}

void DocumentServer::serve(const std::string& path, DocumentAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

std::size_t DocumentServer::requests_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = requests_.find(path);
  return found == requests_.end() ? 0 : found->second;
}

std::string DocumentServer::last_accept() const {
  std::lock_guard lock(mutex_);
  return last_accept_;
}

void DocumentServer::run() {
  while (true) {
    tcp::socket socket(io_);
    boost::system::error_code error;
    acceptor_.accept(socket, error);
    // Checked before the count, so the waking connection is not counted.
    if (stopping_) return;
    if (error) continue;
    ++connections_;
    answer_one(std::move(socket));
  }
}

void DocumentServer::answer_one(tcp::socket socket) {
  boost::asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
  boost::system::error_code error;
  stream.handshake(boost::asio::ssl::stream_base::server, error);
  if (error) return;
  boost::beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> request;
  bhttp::read(stream, buffer, request, error);
  if (error) return;
  const std::string path(request.target());
  DocumentAnswer answer{404, "not here", {}, {}};
  {
    // Held for the count and the copy but not for the delay below, so serve() and the counters
    // stay usable while an answer waits. A path without an answer is counted too and gets the 404.
    std::lock_guard lock(mutex_);
    ++requests_[path];
    last_accept_ = std::string(request[bhttp::field::accept]);
    if (const auto found = answers_.find(path); found != answers_.end()) answer = found->second;
  }
  std::this_thread::sleep_for(answer.delay);
  bhttp::response<bhttp::string_body> response;
  response.result(answer.status);
  for (const auto& [name, value] : answer.headers) response.set(name, value);
  response.body() = answer.body;
  response.version(11);
  response.keep_alive(false);
  response.prepare_payload();
  bhttp::write(stream, response, error);
  stream.shutdown(error);
}

}  // namespace korvane::testing
