/*
 * Plays the server end of a device's link for tests. StandInRelay listens on the loopback address,
 * reads the HTTP request of a new connection and hands both over as a StandInLink. The test then
 * either accepts or refuses it, and must accept before it sends, receives or closes. A link keeps
 * a reference to the relay's io_context and runs it for its reads and closes, so the relay has to
 * outlive its links.
 */
#include "tools/korvane_device/stand_in_relay.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <poll.h>

namespace korvane::testing {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// Runs the operation that `start` begins until it ends or 10 s pass, when it is cancelled; how it
// ended.
template <typename Start>
beast::error_code within_ten_seconds(boost::asio::io_context& io, tcp::socket& socket, Start start) {
  // The handler writes to this local variable, so the function must not return before the handler
  // has run.
  std::optional<beast::error_code> outcome;
  // The default for the second argument lets one lambda serve reads, which also report a byte
  // count, and closes, which report only an error.
  start([&outcome](beast::error_code error, std::size_t = 0) { outcome = error; });
  // An io_context that ran out of work stays stopped, and run_for would return at once without
  // this.
  io.restart();
  io.run_for(std::chrono::seconds(10));
  if (!outcome) {
    // Cancelling only makes the operation finish with an error; the second run is what delivers
    // that to the handler and fills `outcome`.
    socket.cancel();
    io.restart();
    io.run();
  }
  return *outcome;
}

}  // namespace

StandInLink::StandInLink(boost::asio::io_context& io, tcp::socket socket,
                         beast::http::request<beast::http::string_body> request)
    : io_(io), request_(std::move(request)), socket_(std::move(socket)) {
  // Sends each message as a single frame instead of splitting it at the size of the write buffer.
  socket_.auto_fragment(false);
}

std::string StandInLink::header(std::string_view name) const { return std::string(request_[name]); }

// next_attempt has already read the handshake off the socket, so the stored request is passed in;
// a plain accept() would wait for another one.
void StandInLink::accept() { socket_.accept(request_); }

void StandInLink::refuse(unsigned status, std::string_view retry_after) {
  beast::http::response<beast::http::string_body> answer(static_cast<beast::http::status>(status), 11);
  if (!retry_after.empty()) answer.set(beast::http::field::retry_after, retry_after);
  answer.body() = "the relays are restarting";
  answer.prepare_payload();
  beast::error_code ignored;
  // Writes below the WebSocket layer, because a refusal is an ordinary HTTP response. If the
  // device has already gone, the error is dropped and the test does not throw.
  beast::http::write(socket_.next_layer(), answer, ignored);
  socket_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
}

void StandInLink::send(std::string_view text) {
  socket_.text(true);
  socket_.write(boost::asio::buffer(text.data(), text.size()));
}

std::optional<std::string> StandInLink::receive() {
  // async_read appends to the buffer, so an earlier message would otherwise come back in front of
  // this one.
  buffer_.clear();
  const auto error = within_ten_seconds(
      io_, socket_.next_layer(), [this](auto done) { socket_.async_read(buffer_, std::move(done)); });
  if (error) return std::nullopt;
  return beast::buffers_to_string(buffer_.data());
}

std::string StandInLink::receive_id() {
  const auto text = receive();
  if (!text) return "";
  boost::system::error_code error;
  const boost::json::value message = boost::json::parse(*text, error);
  const auto* id = message.is_object() ? message.get_object().if_contains("id") : nullptr;
  // Strings keep their quotes, so the id "a" comes back as three characters and the number 7 as
  // one. Text that is not a JSON object, or has no id, gives an empty string.
  return id != nullptr ? boost::json::serialize(*id) : "";
}

void StandInLink::close(unsigned short code) {
  within_ten_seconds(io_, socket_.next_layer(),
                     [this, code](auto done) { socket_.async_close(websocket::close_reason(code), std::move(done)); });
}

StandInRelay::StandInRelay() {
  // Port 0 lets the system choose; address() reads the chosen port back from the bound socket.
  const tcp::endpoint any_port(boost::asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(any_port.protocol());
  acceptor_.bind(any_port);
  acceptor_.listen();
}

std::string StandInRelay::address() const {
  return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

std::unique_ptr<StandInLink> StandInRelay::next_attempt(std::chrono::milliseconds limit) {
  pollfd waiting{acceptor_.native_handle(), POLLIN, 0};
  // The accept below blocks without a limit, so poll does the timed wait. A timeout and a poll
  // error both give nullptr. Reading the request then has its own ten seconds on top of `limit`.
  if (::poll(&waiting, 1, static_cast<int>(limit.count())) <= 0) return nullptr;
  tcp::socket socket(io_);
  acceptor_.accept(socket);
  beast::flat_buffer buffer;
  beast::http::request<beast::http::string_body> request;
  const auto error = within_ten_seconds(io_, socket, [&socket, &buffer, &request](auto done) {
    beast::http::async_read(socket, buffer, request, std::move(done));
  });
  if (error) return nullptr;
  return std::make_unique<StandInLink>(io_, std::move(socket), std::move(request));
}

}  // namespace korvane::testing
