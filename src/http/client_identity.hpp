#pragma once

#include <boost/beast/http/fields.hpp>

#include <string>
#include <string_view>

namespace korvane {

// The caller's address as the reverse proxy reported it, or "unknown". The TCP peer is never
// used: behind the proxy it is always the proxy.
std::string client_address(const boost::beast::http::fields& headers);

// An IP address in its canonical text (an IPv4 address mapped into IPv6 as IPv4), so that every
// spelling of one address is one address; any other text as it is.
std::string canonical_address(std::string_view address);

// 24 lower-case hexadecimal characters of the SHA-256 of the canonical address; counters hold
// this, never the address.
std::string address_key(std::string_view address);

// A short, safe host text of a redirect address for log lines.
std::string host_for_log(std::string_view uri);

}  // namespace korvane
