/*
 * Moves JSON-RPC messages between relay links and a child process that reads and writes one
 * message a line. from_relay records each request in unanswered_ with its link and queues the text
 * for the child; from_child takes the entry out again to find where the answer goes. Entries left
 * over get an error when the child stops, or are dropped when their link closes. This state has no
 * lock, so everything must run on one thread, and the coroutines use `this`, so the Bridge must
 * outlive their run.
 */
#include "bridge.hpp"

#include "http/types.hpp"
#include "link.hpp"
#include "util/json_writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <iostream>

namespace korvane::device_bridge {
namespace {

namespace net = boost::asio;
namespace json = boost::json;
using http::as_result;

// A longer line makes the read fail, which ends read_child_output and so restarts the child.
constexpr std::size_t max_line_bytes = 16 * 1024 * 1024;
// Marks the handshake that the bridge itself repeats, so that from_child can drop the answer,
// which no client is waiting for.
constexpr std::string_view replayed_initialize_id = "korvane-device-replay";
// A server that stays up this long is considered healthy again.
constexpr std::chrono::seconds healthy_run{30};
constexpr int longest_restart_delay_seconds = 30;

const json::object* as_message(const json::value& value) { return value.if_object(); }

}  // namespace

Bridge::Bridge(net::io_context& io, Options options, Identity identity, RelayAddress address)
    : io_(io),
      options_(std::move(options)),
      identity_(std::move(identity)),
      address_(std::move(address)),
      instance_id_(new_instance_id()) {}

void Bridge::start() {
  net::co_spawn(io_, keep_child_running(), net::detached);
  keep_linked(io_, *this);
}

void Bridge::from_relay(const std::string& text, const std::shared_ptr<OutgoingQueue>& link) {
  boost::system::error_code error;
  const json::value message = json::parse(text, error);
  const json::object* object = as_message(message);
  // A message without a method is an answer, and none is due: from_child does not pass the
  // server's requests on.
  if (error || object == nullptr || !object->contains("method") || !object->at("method").is_string()) return;
  const std::string_view method = object->at("method").get_string();
  const json::value* id = object->if_contains("id");
  // The key is the id's JSON text, which keeps the number 1 apart from the string "1". The entry
  // is made before the text is queued, so the answer will find it.
  if (id != nullptr) unanswered_.insert_or_assign(write_json(*id), Unanswered{*id, link});
  // Kept even while the child is down, so that the next start can replay it.
  if (method == "initialize" && id != nullptr) last_initialize_ = message;
  if (method == "notifications/initialized") client_initialized_ = true;

  if (child_input_) {
    child_input_->push(text + "\n");
  } else if (id != nullptr) {
    // Takes out the entry made above, so that a later answer_unserved() does not answer the same
    // request twice.
    const auto request = unanswered_.extract(write_json(*id));
    answer_unserved(request.mapped());
  }
}

void Bridge::link_closed(const std::shared_ptr<OutgoingQueue>& link) {
  // Compares the queue objects themselves, so requests that came over another link stay.
  std::erase_if(unanswered_, [&link](const auto& entry) { return entry.second.link == link; });
}

net::awaitable<void> Bridge::keep_child_running() {
  int quick_failures = 0;
  for (;;) {
    child_ = std::make_unique<ChildProcess>(io_.get_executor(), options_.command);
    if (child_->running()) {
      child_input_ = std::make_shared<OutgoingQueue>(
          io_.get_executor(), [this](std::string line) { return write_to_child(std::move(line)); });
      // Nothing suspends between making the queue and this call, so the replayed handshake is
      // queued ahead of any message from the relay.
      replay_handshake();
      const auto started = std::chrono::steady_clock::now();
      co_await read_child_output();
      if (std::chrono::steady_clock::now() - started > healthy_run) quick_failures = 0;
      std::cerr << "korvane-device: the MCP server stopped";
    } else {
      std::cerr << "korvane-device: cannot start " << options_.command.front();
    }
    // Once child_input_ is empty, from_relay answers new requests with an error by itself. The
    // answer_unserved() call below covers those the old child had already been given.
    if (child_input_) child_input_->close();
    child_input_.reset();
    child_.reset();
    answer_unserved();
    // Gives 1, 2, 4, 8 and 16 s, then 32 cut to 30. The inner min keeps the shift small however
    // often the server fails. A failed start counts like a short run, and a run of more than 30 s
    // brings the delay back to 1 s.
    const int delay = std::min(longest_restart_delay_seconds, 1 << std::min(quick_failures++, 5));
    std::cerr << "; starting it again in " << delay << " s" << std::endl;
    net::steady_timer wait(io_, std::chrono::seconds(delay));
    co_await wait.async_wait(as_result);
  }
}

net::awaitable<void> Bridge::read_child_output() {
  std::string buffer;
  for (;;) {
    auto [error, length] = co_await net::async_read_until(child_->output(), net::dynamic_buffer(buffer, max_line_bytes),
                                                          '\n', as_result);
    // The end of the child's output arrives here as an error too; an unfinished last line is
    // dropped.
    if (error) co_return;
    // `length` includes the newline, and the buffer may already hold part of the next line, so
    // only this much is removed. For "{}\r\n" it is 4: the substring is "{}\r", and the check
    // below leaves "{}".
    std::string line = buffer.substr(0, length - 1);
    buffer.erase(0, length);
    if (line.ends_with('\r')) line.pop_back();
    from_child(line);
  }
}

// `line` is taken by value so that it lives in the coroutine until the write, which only refers to
// it, has finished.
net::awaitable<bool> Bridge::write_to_child(std::string line) {
  if (!child_) co_return false;
  auto [error, written] = co_await net::async_write(child_->input(), net::buffer(line), as_result);
  co_return !error;
}

void Bridge::from_child(const std::string& line) {
  boost::system::error_code error;
  const json::value message = json::parse(line, error);
  const json::object* object = as_message(message);
  // Only answers go back: the relay has no one to take the server's own requests and notices.
  if (error || object == nullptr || object->contains("method") || !object->contains("id")) return;
  const json::value& id = object->at("id");
  if (id.is_string() && id.get_string() == replayed_initialize_id) return;
  // An answer to a request it was not given, or whose link has closed, has nowhere to go.
  const auto request = unanswered_.extract(write_json(id));
  if (request) request.mapped().link->push(line);
}

void Bridge::replay_handshake() {
  // A restarted server has not seen the client's handshake; give it the last one again.
  if (!last_initialize_) return;
  // Works on a copy, so the stored message keeps the client's own id.
  json::value replay = *last_initialize_;
  replay.as_object()["id"] = replayed_initialize_id;
  child_input_->push(write_json(replay) + "\n");
  if (client_initialized_) child_input_->push(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
}

void Bridge::answer_unserved() {
  for (const auto& [key, request] : unanswered_) answer_unserved(request);
  unanswered_.clear();
}

void Bridge::answer_unserved(const Unanswered& request) {
  // -32603 is the JSON-RPC code for an internal error.
  json::object error{{"code", -32603},
                     {"message", "The local MCP server is not running; korvane-device is starting it again. Try again "
                                 "in a moment."}};
  request.link->push(write_json(json::object{{"jsonrpc", "2.0"}, {"id", request.id}, {"error", std::move(error)}}));
}

}  // namespace korvane::device_bridge
