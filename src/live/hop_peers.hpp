#pragma once

#include "http/hop_client.hpp"
#include "util/cluster_keys.hpp"

namespace korvane {

// What a relay uses to pass a request on to the relay of its address that holds the device.
struct HopPeers {
  ClusterKey signing_key;
  http::HopClient client;
};

}  // namespace korvane
