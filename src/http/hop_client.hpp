#pragma once

#include "http/response.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::http {

// Where another relay's hop listener is, from "http://host:port": the host an IPv4 address, an
// IPv6 address in brackets or a name, and nothing after the port.
struct HopAddress {
  std::string host;
  std::string port;
};
std::optional<HopAddress> parse_hop_url(std::string_view url);

// Whether a field of that name is one the sender named in Connection, meant for the next hop only.
bool named_in_connection(const bhttp::fields& fields, std::string_view name);

// The other relay's answer, or none; then `sent` says whether any byte of the request may have
// reached that relay, and so whether it may have been carried out there.
struct HopOutcome {
  std::optional<Response> response;
  bool sent = false;
};

struct HopPoolLimits {
  // Well under the 75 s after which a relay closes an idle connection, so that a request rarely
  // meets a connection the other side is closing just then.
  std::chrono::milliseconds idle_time{20'000};
  // For each address, on each runtime.
  std::size_t idle_per_address = 16;
};

class IdleHopConnections;

// Passes requests on to other relays' hop listeners over kept-alive connections. A connection is
// only used on the runtime that made it. A request is never sent twice: nothing is tried again once
// a byte may have gone out. Safe to use from every runtime at once.
class HopClient {
 public:
  HopClient();
  explicit HopClient(HopPoolLimits limits);

  // Looks the listener at hop_url up, sends it the request, hop-by-hop headers left out, and reads
  // its answer, all within the time limit.
  net::awaitable<HopOutcome> forward(std::string hop_url, Request request, std::chrono::milliseconds time_limit);

 private:
  std::shared_ptr<IdleHopConnections> idle_;
};

}  // namespace korvane::http
