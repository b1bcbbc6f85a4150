/*
 * Turns request headers into the caller's address, an address into a fixed-length key, and a URI
 * into short text for a log line. address_key passes its input through canonical_address first, so
 * that different spellings of one address share a key. client_address does not check that the text
 * it returns is an IP address.
 */
#include "http/client_identity.hpp"

#include "http/response.hpp"
#include "util/crypto.hpp"

#include <boost/asio/ip/address.hpp>

#include <span>

namespace korvane {
namespace {

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string client_address(const boost::beast::http::fields& headers) {
  if (const auto cf = headers.find("cf-connecting-ip"); cf != headers.end()) {
    // A value with other characters is passed over, and x-forwarded-for is tried next.
    if (http::is_visible_ascii(cf->value(), true)) return std::string(trim_blanks(cf->value()));
  }
  if (const auto forwarded = headers.find("x-forwarded-for"); forwarded != headers.end()) {
    const std::string_view value = forwarded->value();
    if (!http::is_visible_ascii(value, true)) return "unknown";
    // Each proxy appends the peer it saw, so entries further left may be the client's own words:
    // "a, b" gives "b".
    const auto comma = value.rfind(',');
    return std::string(trim_blanks(comma == std::string_view::npos ? value : value.substr(comma + 1)));
  }
  return "unknown";
}

std::string canonical_address(std::string_view address) {
  boost::system::error_code not_an_address;
  const auto parsed = boost::asio::ip::make_address(std::string(address), not_an_address);
  if (not_an_address) return std::string(address);
  if (parsed.is_v6() && parsed.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed.to_v6()).to_string();
  }
  return parsed.to_string();
}

std::string address_key(std::string_view address) {
  const Sha256Digest digest = sha256(canonical_address(address));
  return lower_hex(std::span(digest).first(12));
}

std::string host_for_log(std::string_view uri) {
  constexpr std::string_view https = "https://";
  if (uri.starts_with(https)) uri.remove_prefix(https.size());
  // The path goes first, so that an '@' in it is not taken for the end of the user part; the port
  // goes last, since the user part may hold a ':' too. "u:p@Host:8443/a@b" ends as "host".
  uri = uri.substr(0, uri.find_first_of("/?#\\"));
  if (const auto at = uri.rfind('@'); at != std::string_view::npos) uri.remove_prefix(at + 1);
  uri = uri.substr(0, uri.find(':'));

  constexpr std::size_t max_host_chars = 100;
  std::string host;
  for (char ch : uri) {
    if (host.size() == max_host_chars) break;
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') {
      host.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      // Other characters are dropped, so no line break or blank reaches the log.
      host.push_back(ch);
    }
  }
  return host.empty() ? "(unparseable)" : host;
}

}  // namespace korvane
