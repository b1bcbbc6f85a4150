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

  // A message the relay forwarded from a hosted client over `link`, where its answer goes.
  void from_relay(const std::string& text, const std::shared_ptr<OutgoingQueue>& link);
  // The link is closed: the answers still owed on it are dropped, since the relay that sent
  // their requests has given up on them.
  void link_closed(const std::shared_ptr<OutgoingQueue>& link);

  const Options& options() const { return options_; }
  const Identity& identity() const { return identity_; }
  const std::string& instance_id() const { return instance_id_; }
  const RelayAddress& address() const { return address_; }

 private:
  // A request the server has not answered yet, and the link its answer goes back on.
  struct Unanswered {
    boost::json::value id;
    std::shared_ptr<OutgoingQueue> link;
  };

  boost::asio::awaitable<void> keep_child_running();
  boost::asio::awaitable<void> read_child_output();
  boost::asio::awaitable<bool> write_to_child(std::string line);
  void from_child(const std::string& line);
  void replay_handshake();
  // Answers every request the server took but will not answer now, with an error.
  void answer_unserved();
  void answer_unserved(const Unanswered& request);

  boost::asio::io_context& io_;
  Options options_;
  Identity identity_;
  RelayAddress address_;
  std::string instance_id_;
  std::unique_ptr<ChildProcess> child_;
  std::shared_ptr<OutgoingQueue> child_input_;
  std::map<std::string, Unanswered> unanswered_;  // by the id's JSON text
  std::optional<boost::json::value> last_initialize_;
  bool client_initialized_ = false;
};

}  // namespace korvane::device_bridge
