#pragma once

#include <boost/asio/ip/address.hpp>

namespace korvane::http {

// Whether an address is an ordinary public unicast address of the internet: not loopback,
// private, shared, link-local, multicast, unspecified, reserved or set aside for documentation,
// in IPv4 or IPv6, nor the IPv4-mapped IPv6 form of one of those. Any IPv6
// address outside global unicast (2000::/3) counts as special, and so do the transition ranges
// inside it that lead to other addresses (6to4, Teredo and the rest of 2001::/23), and so do the
// deprecated IPv4-compatible addresses.
bool is_public_address(const boost::asio::ip::address& address);

// Whether the address is loopback, directly or in its IPv4-mapped IPv6 form.
bool is_loopback_address(const boost::asio::ip::address& address);

}  // namespace korvane::http
