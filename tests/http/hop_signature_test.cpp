#include "http/hop_signature.hpp"
#include "util/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace korvane::http {
namespace {

std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

constexpr std::string_view key = "0123456789abcdef0123456789abcdef";
constexpr std::string_view other_key = "0123456789abcdef0123456789abcdeF";
constexpr std::string_view address = "203.0.113.7";
constexpr std::string_view body = R"({"jsonrpc":"2.0"})";
constexpr std::int64_t now = 1'700'000'000;

// Expected value computed apart, with:
//   printf 'v1\n1700000000\n203.0.113.7\n{"jsonrpc":"2.0"}' | openssl dgst -sha256 -hmac KEY
TEST(HopSignature, SignsTheKnownFormat) {
  EXPECT_EQ(sign_hop(bytes_of(key), now, address, body),
            "v1;t=1700000000;s=760db596e0e874b5d00124fa7c365763492661dd4232261bf3f15848dcd78b04");
}

std::string signed_at(std::int64_t time) { return sign_hop(bytes_of(key), time, address, body); }

TEST(HopSignature, HoldsOnlyForTheSameKeyAddressBodyAndAFreshTime) {
  struct Case {
    std::string name;
    std::string header;
    std::string_view verify_key;
    std::string_view verify_address;
    std::string_view verify_body;
    bool verified;
  };
  const std::vector<Case> cases = {
      {"as signed", signed_at(now), key, address, body, true},
      {"another key", signed_at(now), other_key, address, body, false},
      {"body changed", signed_at(now), key, address, R"({"jsonrpc":"2.0" })", false},
      {"address changed", signed_at(now), key, "203.0.113.8", body, false},
      {"30 s old", signed_at(now - 30), key, address, body, true},
      {"30 s ahead", signed_at(now + 30), key, address, body, true},
      {"31 s old", signed_at(now - 31), key, address, body, false},
      {"31 s ahead", signed_at(now + 31), key, address, body, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hop_verified(bytes_of(c.verify_key), c.header, c.verify_address, c.verify_body, now), c.verified)
        << c.name;
  }
}

TEST(HopSignature, RefusesEveryMalformedValue) {
  const std::string valid = signed_at(now);
  const std::string mac = valid.substr(valid.find(";s=") + 3);
  std::string upper_mac = mac;
  std::ranges::transform(upper_mac, upper_mac.begin(),
                         [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  // Each odd time comes with a MAC over its own text, so only its format can make it fail.
  const auto with_own_mac = [](std::string_view time) {
    const std::string text = "v1\n" + std::string(time) + "\n" + std::string(address) + "\n" + std::string(body);
    return "v1;t=" + std::string(time) + ";s=" + lower_hex(hmac_sha256(bytes_of(key), text));
  };
  const std::vector<std::string> values = {
      "",
      "v1",
      "v1;t=1700000000",
      "v1;t=1700000000;s=",
      "v1;s=" + mac,
      "v1;t=;s=" + mac,
      "v1;t=1700000000;s=" + upper_mac,
      "v1;t=1700000000;s=" + mac.substr(1),
      "v1;t=1700000000;s=" + mac + "0",
      "v1;t=1700000000;s=" + mac + ";x=1",
      "v1;t=1700000000;x=1;s=" + mac,
      "v1;s=" + mac + ";t=1700000000",
      "v2;t=1700000000;s=" + mac,
      "V1;t=1700000000;s=" + mac,
      " v1;t=1700000000;s=" + mac,
      valid + " ",
      with_own_mac("17000000a0"),
      with_own_mac("+1700000000"),
      with_own_mac(" 1700000000"),
      with_own_mac("1700000000 "),
      with_own_mac("01700000000"),
      with_own_mac("0x6553f100"),
      with_own_mac("1.7e9"),
      with_own_mac("99999999999999999999999999"),
      with_own_mac("9223372036854775808"),
      with_own_mac("9223372036854775807"),
  };
  for (const auto& value : values) {
    EXPECT_FALSE(hop_verified(bytes_of(key), value, address, body, now)) << '"' << value << '"';
  }
}

}  // namespace
}  // namespace korvane::http
