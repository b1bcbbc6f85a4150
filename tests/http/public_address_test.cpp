/*
 * Sorts literal IPv4 and IPv6 addresses through http::is_public_address and
 * http::is_loopback_address and compares both answers with a table. Every row takes the same path:
 * its text is parsed once and the result is handed to both functions, so a row pins the pair of
 * answers together.
 */
#include "http/public_address.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(PublicAddress, EverySpecialRangeInEveryForm) {
  const struct {
    std::string_view address;
    bool is_public;
    bool is_loopback;
  } cases[] = {
      {"93.184.216.34", true, false},
      {"8.8.8.8", true, false},
      {"0.0.0.0", false, false},
      {"0.1.2.3", false, false},
      {"10.0.0.1", false, false},
      {"10.255.255.255", false, false},
      {"100.64.0.1", false, false},
      {"100.127.255.255", false, false},
      {"100.128.0.1", true, false},
      {"127.0.0.1", false, true},
      {"127.255.0.9", false, true},
      {"169.254.169.254", false, false},
      {"172.15.255.255", true, false},
      {"172.16.0.1", false, false},
      {"172.31.255.255", false, false},
      {"172.32.0.1", true, false},
      {"192.0.0.8", false, false},
      {"192.0.2.1", false, false},
      {"192.31.196.1", false, false},
      {"192.52.193.1", false, false},
      {"192.88.99.1", false, false},
      {"192.168.1.1", false, false},
      {"192.175.48.1", false, false},
      {"198.18.0.1", false, false},
      {"198.19.255.255", false, false},
      {"198.20.0.1", true, false},
      {"198.51.100.7", false, false},
      {"203.0.113.9", false, false},
      {"224.0.0.1", false, false},
      {"239.255.255.250", false, false},
      {"240.0.0.1", false, false},
      {"255.255.255.255", false, false},
      {"2606:4700::1111", true, false},
      {"2a00:1450:4001::1", true, false},
      {"::", false, false},
      {"::1", false, true},
      {"::ffff:127.0.0.1", false, true},
      {"::ffff:10.1.2.3", false, false},
      {"::ffff:169.254.169.254", false, false},
      {"::ffff:192.168.0.1", false, false},
      {"::ffff:93.184.216.34", true, false},
      {"::10.1.2.3", false, false},
      {"::93.184.216.34", false, false},
      {"64:ff9b::a01:203", false, false},
      {"100::1", false, false},
      {"2001::1", false, false},
      {"2001:0:4136:e378::1", false, false},
      {"2001:1ff::1", false, false},
      {"2001:200::1", true, false},
      {"2001:db8::1", false, false},
      {"2002:a00:1::1", false, false},
      {"3fff::1", false, false},
      {"fc00::1", false, false},
      {"fd12:3456::1", false, false},
      {"fe80::1", false, false},
      {"fec0::1", false, false},
      {"ff02::1", false, false},
      {"ff0e::1", false, false},
  };
  for (const auto& c : cases) {
    // make_address throws on malformed text, so a mistyped row stops the test instead of being
    // classified.
    const auto address = boost::asio::ip::make_address(std::string(c.address));
    EXPECT_EQ(http::is_public_address(address), c.is_public) << c.address;
    EXPECT_EQ(http::is_loopback_address(address), c.is_loopback) << c.address;
  }
}

}  // namespace
}  // namespace korvane
