#pragma once

#include "http/hop_client.hpp"
#include "http/hop_signature.hpp"
#include "util/cluster_keys.hpp"

namespace korvane {

// What a relay uses to pass a request on to the relay of its address that holds the device, and
// to know the requests passed on to it.
struct HopPeers {
  explicit HopPeers(const ClusterKey& key) : signing_key(key) {}

  ClusterKey signing_key;
  http::HopClient client;
  http::SeenHopNonces seen_nonces;
};

}  // namespace korvane
