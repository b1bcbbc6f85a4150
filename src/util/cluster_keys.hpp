#pragma once

#include <array>
#include <string_view>

namespace korvane {

using ClusterKey = std::array<unsigned char, 32>;

// Each use of the cluster secret gets a key of its own, so that a value made for one use never
// verifies for another.
inline constexpr std::string_view hop_key_label = "korvane-relay hop signing v1";
inline constexpr std::string_view session_key_label = "korvane-relay session mac v1";
// The value the relays of one database keep there to tell that they share the secret: derived as
// the keys are, it shows nothing of the secret or of the keys.
inline constexpr std::string_view secret_verifier_label = "korvane-relay secret verifier v1";

// HMAC-SHA-256 keyed with the secret that every relay of one address shares, over the label.
ClusterKey derive_cluster_key(std::string_view cluster_secret, std::string_view label);

}  // namespace korvane
