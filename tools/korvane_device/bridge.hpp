#pragma once

#include "child_process.hpp"
#include "identity.hpp"
#include "options.hpp"
#include "outgoing_queue.hpp"
#include "relay_address.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace korvane::device_bridge {

// Carries MCP messages between the relay and the local MCP server, keeps the server running,
// and answers for it while it is down.
class Bridge {
 public:
  Bridge(boost::asio::io_context& io, Options options, Identity identity, RelayAddress address);

  void start();

  // A message the relay forwarded from a hosted client.
  void from_relay(const std::string& text);
  // Where messages for the relay go while a link is up; null while none is.
  void set_relay_sink(std::shared_ptr<OutgoingQueue> sink) { relay_sink_ = std::move(sink); }

  const Options& options() const { return options_; }
  const Identity& identity() const { return identity_; }
  const RelayAddress& address() const { return address_; }

 private:
  boost::asio::awaitable<void> keep_child_running();
  boost::asio::awaitable<void> read_child_output();
  boost::asio::awaitable<bool> write_to_child(std::string line);
  void from_child(const std::string& line);
  void replay_handshake();
  // Answers every request the server took but will not answer now, with an error.
  void answer_unserved();
  void answer_unserved(const boost::json::value& id);

  boost::asio::io_context& io_;
  Options options_;
  Identity identity_;
  RelayAddress address_;
  std::shared_ptr<OutgoingQueue> relay_sink_;
  std::unique_ptr<ChildProcess> child_;
  std::shared_ptr<OutgoingQueue> child_input_;
  std::map<std::string, boost::json::value> unanswered_;  // by the id's JSON text
  std::optional<boost::json::value> last_initialize_;
  bool client_initialized_ = false;
};

}  // namespace korvane::device_bridge
