#pragma once

#include "outgoing_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>
#include <random>

namespace korvane::device_bridge {

class Bridge;

// Keeps a WebSocket link to the relay's /device: connects, asks for a pairing code the first
// time, and links again whenever the link ends, as soon as the way it ended allows.
void keep_linked(boost::asio::io_context& io, Bridge& bridge);

// The links of one bridge. When the relay asks for a new link, a new generation of links starts
// at once while the old link stays open for the answers still owed on it; at most two links are
// open. Only the newest generation links again when its link ends.
class Links : public std::enable_shared_from_this<Links> {
 public:
  Links(boost::asio::io_context& io, Bridge& bridge);

  // Starts a new generation, the newest from now on, which links after `wait`.
  void start_generation(std::chrono::milliseconds wait);

  Bridge& bridge() { return bridge_; }
  boost::asio::ssl::context& tls() { return tls_; }

  // A link is up; true when it is the one to ask for a pairing code.
  bool opened();
  // The relay asked the device to relink over a link of `generation`.
  void relink_asked(int generation);
  void closed(int generation, const std::shared_ptr<OutgoingQueue>& link);

 private:
  static boost::asio::awaitable<void> keep_generation(std::shared_ptr<Links> self, int generation,
                                                      std::chrono::milliseconds wait);
  // Starts the generation that the relay asked for.
  void relink();
  std::chrono::milliseconds pick(std::chrono::milliseconds shortest, std::chrono::milliseconds longest);

  boost::asio::io_context& io_;
  Bridge& bridge_;
  boost::asio::ssl::context tls_;
  std::mt19937 random_;
  bool ask_pairing_;
  int newest_ = 0;
  int open_ = 0;
  // The newest link was asked to relink while two were open; it does once the older one closes.
  bool relink_waiting_ = false;
};

}  // namespace korvane::device_bridge
