/*
 * Splits an https URL into the host, port, target and path needed to connect and send a request,
 * or refuses it. It rejects unwanted characters across the whole text first, then cuts off the
 * authority, separates host from port, and only then builds the result. The path and query are
 * checked for characters but otherwise kept as written.
 */
#include "http/https_url.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>

namespace korvane::http {
namespace {

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// 1 to 5 digits naming a port from 1 to 65535.
bool is_port(std::string_view port) {
  // The length limit keeps the number well within unsigned, and comparing the end pointer refuses
  // trailing text such as "80x".
  unsigned number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  return !port.empty() && port.size() <= 5 && error == std::errc{} &&
         end == port.data() + port.size() && number >= 1 && number <= 65'535;
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower_case(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

}  // namespace

std::optional<HttpsUrl> parse_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme) || url.find('#') != std::string_view::npos) return std::nullopt;
  if (std::any_of(url.begin(), url.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative; the cast lets them compare
        // as the large values they are.
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte >= 0x7F;
      })) {
    return std::nullopt;
  }
  const std::string_view rest = url.substr(scheme.size());
  // The authority ends at the first "/" or "?", or at the end of the text when there is neither.
  const std::size_t authority_end = std::min(rest.find_first_of("/?"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);
  // Only the authority is searched, so "@" in a path or query is allowed.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) port = after.substr(1);
    boost::system::error_code error;
    boost::asio::ip::make_address_v6(std::string(host), error);
    if (error) return std::nullopt;
  } else {
    // Splits at the first colon, so an IPv6 address without brackets leaves further colons in the
    // port and is_port refuses it.
    if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (!std::all_of(host.begin(), host.end(), is_name_character)) return std::nullopt;
  }
  if (host.empty() || (port && !is_port(*port))) return std::nullopt;

  HttpsUrl parsed{.host = lower_case(host), .port = port ? std::string(*port) : "443", .target = {}, .path = {}};
  const std::string_view target = rest.substr(authority_end);
  parsed.target = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  parsed.path = parsed.target.substr(0, parsed.target.find('?'));
  return parsed;
}

}  // namespace korvane::http
