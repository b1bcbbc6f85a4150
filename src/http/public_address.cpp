#include "http/public_address.hpp"

#include <array>
#include <cstdint>

namespace korvane::http {
namespace {

struct Ipv4Range {
  std::uint32_t first;
  unsigned prefix;
};

constexpr std::uint32_t ipv4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// The IPv4 special-purpose ranges, and multicast and the reserved block above it.
constexpr Ipv4Range special_ipv4[] = {
    {ipv4(0, 0, 0, 0), 8},        // "this network"
    {ipv4(10, 0, 0, 0), 8},       // private
    {ipv4(100, 64, 0, 0), 10},    // shared address space (carrier-grade NAT)
    {ipv4(127, 0, 0, 0), 8},      // loopback
    {ipv4(169, 254, 0, 0), 16},   // link-local
    {ipv4(172, 16, 0, 0), 12},    // private
    {ipv4(192, 0, 0, 0), 24},     // protocol assignments
    {ipv4(192, 0, 2, 0), 24},     // documentation
    {ipv4(192, 31, 196, 0), 24},  // AS112
    {ipv4(192, 52, 193, 0), 24},  // AMT
    {ipv4(192, 88, 99, 0), 24},   // 6to4 relay anycast
    {ipv4(192, 168, 0, 0), 16},   // private
    {ipv4(192, 175, 48, 0), 24},  // direct delegation AS112
    {ipv4(198, 18, 0, 0), 15},    // benchmarking
    {ipv4(198, 51, 100, 0), 24},  // documentation
    {ipv4(203, 0, 113, 0), 24},   // documentation
    {ipv4(224, 0, 0, 0), 4},      // multicast
    {ipv4(240, 0, 0, 0), 4},      // reserved, and the limited broadcast address
};

bool in_range(std::uint32_t address, Ipv4Range range) {
  const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
  return (address & mask) == range.first;
}

bool is_public_ipv4(const boost::asio::ip::address_v4& address) {
  const std::uint32_t value = address.to_uint();
  for (const Ipv4Range& range : special_ipv4) {
    if (in_range(value, range)) return false;
  }
  return true;
}

using Ipv6Bytes = boost::asio::ip::address_v6::bytes_type;

struct Ipv6Range {
  std::array<unsigned char, 4> first;  // the leading bytes; the rest are zero
  unsigned prefix;                     // at most 32
};

// The special ranges inside global unicast; outside it, everything is special.
constexpr Ipv6Range special_global_ipv6[] = {
    {{0x20, 0x01, 0x00, 0x00}, 23},  // protocol assignments: Teredo, benchmarking, ORCHID and more
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
    {{0x20, 0x02, 0x00, 0x00}, 16},  // 6to4, which leads to any IPv4 address
    {{0x3f, 0xff, 0x00, 0x00}, 20},  // documentation
};

bool starts_with(const Ipv6Bytes& bytes, const Ipv6Range& range) {
  std::uint32_t leading = 0;
  std::uint32_t first = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    leading = (leading << 8) | bytes[i];
    first = (first << 8) | range.first[i];
  }
  return in_range(leading, Ipv4Range{first, range.prefix});
}

// Whether the address begins with 80 zero bits: IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible
// (::a.b.c.d, long deprecated), unspecified and loopback all do.
bool has_ipv4_prefix(const Ipv6Bytes& bytes) {
  for (std::size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

bool is_public_ipv6(const boost::asio::ip::address_v6& address) {
  const Ipv6Bytes bytes = address.to_bytes();
  if (address.is_v4_mapped()) {
    return is_public_ipv4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address));
  }
  if (has_ipv4_prefix(bytes)) return false;
  if ((bytes[0] & 0xe0) != 0x20) return false;  // outside 2000::/3
  for (const Ipv6Range& range : special_global_ipv6) {
    if (starts_with(bytes, range)) return false;
  }
  return true;
}

}  // namespace

bool is_public_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) return is_public_ipv4(address.to_v4());
  return is_public_ipv6(address.to_v6());
}

bool is_loopback_address(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto& v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && v6.to_bytes()[12] == 127;
}

}  // namespace korvane::http
