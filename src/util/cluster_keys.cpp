/*
 * Derives keys from the cluster secret with nothing random added, so relays with the same secret
 * and label compute equal keys.
 */
#include "util/cluster_keys.hpp"

#include "util/crypto.hpp"

#include <span>

namespace korvane {

ClusterKey derive_cluster_key(std::string_view cluster_secret, std::string_view label) {
  const std::span<const unsigned char> secret(reinterpret_cast<const unsigned char*>(cluster_secret.data()),
                                              cluster_secret.size());
  return hmac_sha256(secret, label);
}

}  // namespace korvane
