#include "util/cluster_keys.hpp"
#include "util/crypto.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

constexpr std::string_view secret = "0123456789abcdef0123456789abcdef";

// Expected values computed apart, with: printf '%s' LABEL | openssl dgst -sha256 -hmac SECRET
TEST(ClusterKeys, DeriveKnownAnswers) {
  EXPECT_EQ(lower_hex(derive_cluster_key(secret, hop_key_label)),
            "3894aa7a415940b8ff41e0024ef9b75c5c21fc524de09a50c9b9471a2021044e");
  EXPECT_EQ(lower_hex(derive_cluster_key(secret, session_key_label)),
            "1a0ca06198e4f4c9f8b042a316be7fdbaef89ee9bf863592211d1180718e26a4");
}

TEST(ClusterKeys, DependOnTheSecret) {
  EXPECT_NE(derive_cluster_key(secret, hop_key_label),
            derive_cluster_key("0123456789abcdef0123456789abcdeF", hop_key_label));
}

}  // namespace
}  // namespace korvane
