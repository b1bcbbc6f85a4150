/*
 * Checks the signature one relay puts on a request it passes to another. sign_hop computes a MAC
 * over the time, a nonce and the parts of the request that hop_signed_parts picks out, and
 * hop_verified recomputes it and hands back the nonce. SeenHopNonces then refuses a nonce it has
 * met before, so a signature that is still fresh can't be used twice. Times are passed in as plain
 * numbers, which lets the tests probe the limits to the second without waiting.
 */
#include "http/hop_signature.hpp"
#include "util/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace korvane::http {
namespace {

// A view without a copy, so the text must outlive the span.
std::span<const unsigned char> bytes_of(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

constexpr std::string_view key = "0123456789abcdef0123456789abcdef";
// Differs from key in the case of its last letter alone, so a comparison or MAC that skipped the
// end of the key would be noticed.
constexpr std::string_view other_key = "0123456789abcdef0123456789abcdeF";
constexpr std::string_view nonce = "000102030405060708090a0b0c0d0e0f";
constexpr std::int64_t now = 1'700'000'000;

// In the signed text a present field is written with "+" before it and a missing one as "-". The
// request leaves two fields unset so that both forms occur.
const HopSigned request{.method = "POST",
                        .target = "/mcp",
                        .authorization = "Bearer kvat_x",
                        .session_id = std::nullopt,
                        .cf_connecting_ip = std::nullopt,
                        .x_forwarded_for = "203.0.113.7",
                        .body = R"({"jsonrpc":"2.0"})"};

// Expected value computed apart, with:
//   printf 'v2\n1700000000\n000102030405060708090a0b0c0d0e0f\nPOST\n/mcp\n+Bearer kvat_x\n-\n-\n+203.0.113.7\n{"jsonrpc":"2.0"}' |
//     openssl dgst -sha256 -hmac KEY
TEST(HopSignature, SignsTheKnownFormat) {
  // Compared with a value from another tool, because signing and verifying could agree with each
  // other on a wrong format.
  EXPECT_EQ(sign_hop(bytes_of(key), now, nonce, request),
            "v2;t=1700000000;n=000102030405060708090a0b0c0d0e0f;"
            "s=f8b72941b0bdb1834916b359064d51ddf5c335f55bf74134e37c5e7b985fad1f");
}

TEST(HopSignature, CoversWhatTheHolderReadsOfTheRequest) {
  Request message{Verb::post, "/mcp?x=1", 11};
  message.set("Authorization", "Bearer a");
  message.set("Mcp-Session-Id", "s");
  message.set("CF-Connecting-IP", "192.0.2.1");
  // insert, not set, so the message really holds two such fields; the first is the one that is
  // signed.
  message.insert("X-Forwarded-For", "192.0.2.2");
  message.insert("X-Forwarded-For", "192.0.2.3");
  message.body() = "{}";
  const HopSigned parts = hop_signed_parts(message);
  EXPECT_EQ(parts.method, "POST");
  EXPECT_EQ(parts.target, "/mcp?x=1");
  EXPECT_EQ(parts.authorization, "Bearer a");
  EXPECT_EQ(parts.session_id, "s");
  EXPECT_EQ(parts.cf_connecting_ip, "192.0.2.1");
  EXPECT_EQ(parts.x_forwarded_for, "192.0.2.2");
  EXPECT_EQ(parts.body, "{}");
  // A missing header stays apart from an empty one, a difference the signature keeps.
  EXPECT_EQ(hop_signed_parts(Request{Verb::post, "/mcp", 11}).authorization, std::nullopt);
}

// Fixes key, nonce and request, so the time is the only thing that varies between headers.
std::string signed_at(std::int64_t time) { return sign_hop(bytes_of(key), time, nonce, request); }

TEST(HopSignature, HoldsOnlyForTheSameKeyRequestAndAFreshTime) {
  // The header is what the sender made; verify_key and verify_request are what the receiver holds.
  // A case changes one side and leaves the other as signed.
  struct Case {
    std::string name;
    std::string header;
    std::string_view verify_key;
    HopSigned verify_request;
    bool verified;
  };
  // Works on a copy, so the request shared by the other tests stays as it is.
  const auto changed = [](auto change) {
    HopSigned other = request;
    change(other);
    return other;
  };
  // An empty session id is signed as "+" and a missing one as "-", so the two don't verify as each
  // other. Moving the address keeps its text but changes which line carries it. The time limit
  // includes its ends: a difference of 30 s holds, 31 s does not, in either direction.
  const std::vector<Case> cases = {
      {"as signed", signed_at(now), key, request, true},
      {"another key", signed_at(now), other_key, request, false},
      {"body changed", signed_at(now), key, changed([](HopSigned& r) { r.body = R"({"jsonrpc":"2.0" })"; }), false},
      {"method changed", signed_at(now), key, changed([](HopSigned& r) { r.method = "GET"; }), false},
      {"target changed", signed_at(now), key, changed([](HopSigned& r) { r.target = "/mcp?"; }), false},
      {"token changed", signed_at(now), key, changed([](HopSigned& r) { r.authorization = "Bearer kvat_y"; }),
       false},
      {"token left out", signed_at(now), key, changed([](HopSigned& r) { r.authorization.reset(); }), false},
      {"session added", signed_at(now), key, changed([](HopSigned& r) { r.session_id = "s"; }), false},
      {"session empty", signed_at(now), key, changed([](HopSigned& r) { r.session_id = ""; }), false},
      {"address changed", signed_at(now), key, changed([](HopSigned& r) { r.x_forwarded_for = "203.0.113.8"; }),
       false},
      {"address moved to another field", signed_at(now), key,
       changed([](HopSigned& r) {
         r.cf_connecting_ip = r.x_forwarded_for;
         r.x_forwarded_for.reset();
       }),
       false},
      {"30 s old", signed_at(now - 30), key, request, true},
      {"30 s ahead", signed_at(now + 30), key, request, true},
      {"31 s old", signed_at(now - 31), key, request, false},
      {"31 s ahead", signed_at(now + 31), key, request, false},
  };
  for (const auto& c : cases) {
    const auto verified = hop_verified(bytes_of(c.verify_key), c.header, c.verify_request, now);
    EXPECT_EQ(verified.has_value(), c.verified) << c.name;
    if (verified) {
      // The nonce comes back so that the receiver can look it up among those already used.
      EXPECT_EQ(*verified, nonce) << c.name;
    }
  }
}

TEST(HopSignature, RefusesEveryMalformedValue) {
  const std::string valid = signed_at(now);
  // Skips the three characters of ";s=" to leave the bare MAC.
  const std::string mac = valid.substr(valid.find(";s=") + 3);
  std::string upper_mac = mac;
  std::ranges::transform(upper_mac, upper_mac.begin(),
                         [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  const std::string n = std::string(nonce);
  // Each odd time or nonce comes with a MAC over its own text, so only its format can make it fail.
  const auto with_own_mac = [](std::string_view time, std::string_view own_nonce) {
    const std::string text = "v2\n" + std::string(time) + "\n" + std::string(own_nonce) +
                             "\nPOST\n/mcp\n+Bearer kvat_x\n-\n-\n+203.0.113.7\n" + std::string(request.body);
    return "v2;t=" + std::string(time) + ";n=" + std::string(own_nonce) +
           ";s=" + lower_hex(hmac_sha256(bytes_of(key), text));
  };
  // Proves the helper agrees with sign_hop. If the format changed in one place only, the cases
  // built with it would fail for a wrong MAC and no longer test the form of the time or nonce.
  ASSERT_EQ(with_own_mac("1700000000", nonce), valid);
  // The fields must be exactly v2, t, n and s, in that order, with nothing before, between or
  // after them, and hex in lower case. A time has one spelling, without sign or leading zero, and
  // 9223372036854775808 is one more than a signed 64-bit number can hold.
  const std::vector<std::string> values = {
      "",
      "v2",
      "v2;t=1700000000;n=" + n,
      "v2;t=1700000000;n=" + n + ";s=",
      "v2;t=1700000000;s=" + mac,
      "v2;n=" + n + ";s=" + mac,
      "v2;t=;n=" + n + ";s=" + mac,
      "v2;t=1700000000;n=" + n + ";s=" + upper_mac,
      "v2;t=1700000000;n=" + n + ";s=" + mac.substr(1),
      "v2;t=1700000000;n=" + n + ";s=" + mac + "0",
      "v2;t=1700000000;n=" + n + ";s=" + mac + ";x=1",
      "v2;t=1700000000;x=1;n=" + n + ";s=" + mac,
      "v2;n=" + n + ";t=1700000000;s=" + mac,
      "v1;t=1700000000;n=" + n + ";s=" + mac,
      "V2;t=1700000000;n=" + n + ";s=" + mac,
      " " + valid,
      valid + " ",
      with_own_mac("17000000a0", nonce),
      with_own_mac("+1700000000", nonce),
      with_own_mac("01700000000", nonce),
      with_own_mac("9223372036854775808", nonce),
      with_own_mac("1700000000", n.substr(1)),
      with_own_mac("1700000000", n + "0"),
      with_own_mac("1700000000", "00CF3BA3E3CC6CC2887CA4115725F521"),
      with_own_mac("1700000000", "009455823664924803047b5m5k1g3x1j"),
  };
  for (const auto& value : values) {
    EXPECT_FALSE(hop_verified(bytes_of(key), value, request, now)) << '"' << value << '"';
  }
}

TEST(HopSignature, NoncesAreNewAndEachIsAcceptedOnceWhileItsSignatureIsFresh) {
  std::set<std::string> drawn;
  for (int i = 0; i < 100; ++i) {
    const std::string drawn_nonce = new_hop_nonce();
    // 32 hex characters stand for 16 random bytes.
    EXPECT_EQ(drawn_nonce.size(), 32u);
    // insert reports false in second when the value was already in the set, so a repeat among the
    // 100 fails here.
    EXPECT_TRUE(drawn.insert(drawn_nonce).second);
  }

  // A signature made at `now` can be presented from now - 30 to now + 30: its nonce must be
  // remembered for 60 s after its first use, wherever that fell.
  for (const std::int64_t first_use : {now - 30, now - 1, now, now + 29, now + 30}) {
    SeenHopNonces seen;
    // Puts an old entry in before the nonce under test, so the checks also run on a store that
    // holds something long out of date.
    ASSERT_TRUE(seen.first_use("other", now - 100));
    EXPECT_TRUE(seen.first_use(nonce, first_use)) << first_use;
    // Steps through every second up to the end of the window. From now - 30 that is 61 tries, the
    // first within the same second as the first use; from now + 30 it is one.
    for (std::int64_t later = first_use; later <= now + 30; ++later) {
      EXPECT_FALSE(seen.first_use(nonce, later)) << first_use << " then " << later;
    }
  }
  SeenHopNonces seen;
  EXPECT_TRUE(seen.first_use(nonce, now));
  // Remembering one nonce must not block a different one at the same time.
  EXPECT_TRUE(seen.first_use("another", now));
  EXPECT_TRUE(seen.first_use(nonce, now + 200)) << "long after its window a nonce may be forgotten";
}

}  // namespace
}  // namespace korvane::http
