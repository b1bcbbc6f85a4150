#include "http/hop_signature.hpp"

#include "util/crypto.hpp"

#include <charconv>
#include <optional>

namespace korvane::http {
namespace {

constexpr std::string_view version_prefix = "v1;t=";
constexpr std::string_view signature_prefix = ";s=";
constexpr std::size_t signature_digits = 64;

std::string signature_of(std::span<const unsigned char> key, std::string_view time, std::string_view client_address,
                         std::string_view body) {
  std::string signed_text;
  signed_text.reserve(4 + time.size() + client_address.size() + body.size());
  signed_text.append("v1\n").append(time).append("\n").append(client_address).append("\n").append(body);
  return lower_hex(hmac_sha256(key, signed_text));
}

// The time as sign_hop writes it: decimal digits with no sign, and no leading zero but in "0".
std::optional<std::int64_t> parse_time(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_lower_hex(std::string_view text) {
  for (char ch : text) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// The distance between two times; any two int64 values are at most 2^64 - 1 apart.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
               : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

}  // namespace

std::string sign_hop(std::span<const unsigned char> key, std::int64_t unix_seconds, std::string_view client_address,
                     std::string_view body) {
  const std::string time = std::to_string(unix_seconds);
  return std::string(version_prefix) + time + std::string(signature_prefix) +
         signature_of(key, time, client_address, body);
}

bool hop_verified(std::span<const unsigned char> key, std::string_view header_value, std::string_view client_address,
                  std::string_view body, std::int64_t now_unix_seconds) {
  if (!header_value.starts_with(version_prefix)) return false;
  const std::string_view rest = header_value.substr(version_prefix.size());
  const std::size_t time_end = rest.find(signature_prefix);
  if (time_end == std::string_view::npos) return false;
  const std::string_view time = rest.substr(0, time_end);
  const std::string_view signature = rest.substr(time_end + signature_prefix.size());
  if (signature.size() != signature_digits || !is_lower_hex(signature)) return false;
  const auto sent_at = parse_time(time);
  if (!sent_at) return false;
  if (distance(*sent_at, now_unix_seconds) > static_cast<std::uint64_t>(hop_freshness_window.count())) return false;
  return constant_time_equal(signature_of(key, time, client_address, body), signature);
}

}  // namespace korvane::http
