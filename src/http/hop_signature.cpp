/*
 * Makes and checks the header value that proves a request passed between relays came from a holder
 * of the shared key. hop_signed_parts gathers the covered parts, and sign_hop and hop_verified
 * both feed them to signature_of, so the two ends must build the same text byte for byte.
 * hop_verified checks form, time and MAC but remembers nothing; the nonce it returns has to go to
 * SeenHopNonces::first_use for a repeat to be noticed.
 */
#include "http/hop_signature.hpp"

#include "util/crypto.hpp"

#include <array>
#include <charconv>
#include <mutex>

namespace korvane::http {
namespace {

constexpr std::string_view version = "v2";
constexpr std::string_view time_prefix = "v2;t=";
constexpr std::string_view nonce_prefix = ";n=";
constexpr std::string_view signature_prefix = ";s=";
constexpr std::size_t nonce_digits = 32;
constexpr std::size_t signature_digits = 64;
// A signature made for time T is accepted from T - 30 to T + 30, so its nonce has to be remembered
// for 60 seconds.
constexpr std::int64_t generation_seconds = 2 * hop_freshness_window.count();

void append_line(std::string& text, std::string_view part) { text.append(part).push_back('\n'); }

// The leading mark keeps an absent field apart from an empty one and from one whose value is "-":
// they give "-", "+" and "+-".
void append_field(std::string& text, const std::optional<std::string_view>& field) {
  if (!field) {
    append_line(text, "-");
    return;
  }
  text.push_back('+');
  append_line(text, *field);
}

// The order and the number of lines are part of the format: nine lines come first, then the body
// as it stands. Changing either here makes signatures from relays that still use the old layout
// fail.
std::string signature_of(std::span<const unsigned char> key, std::string_view time, std::string_view nonce,
                         const HopSigned& request) {
  std::string signed_text;
  signed_text.reserve(256 + request.body.size());
  append_line(signed_text, version);
  append_line(signed_text, time);
  append_line(signed_text, nonce);
  append_line(signed_text, request.method);
  append_line(signed_text, request.target);
  append_field(signed_text, request.authorization);
  append_field(signed_text, request.session_id);
  append_field(signed_text, request.cf_connecting_ip);
  append_field(signed_text, request.x_forwarded_for);
  signed_text.append(request.body);
  return lower_hex(hmac_sha256(key, signed_text));
}

// The time as sign_hop writes it: decimal digits with no sign, and no leading zero but in "0".
std::optional<std::int64_t> parse_time(std::string_view text) {
  // Allowing one spelling per number means "007" and "+7" are refused, while "0" passes.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A digit string beyond the int64 range ends here, reported by from_chars as an error.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// True for empty text; hop_verified has already fixed the lengths of what it passes. Upper-case
// digits are refused, so a nonce or signature has just one accepted form.
bool is_lower_hex(std::string_view text) {
  for (char ch : text) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

// The distance between two times; any two int64 values are at most 2^64 - 1 apart.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  // Converting before subtracting avoids signed overflow. For 5 and -3 the unsigned subtraction
  // wraps round to 8.
  return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
               : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

std::optional<std::string_view> first_field(const Request& request, std::string_view name) {
  const auto field = request.find(name);
  if (field == request.end()) return std::nullopt;
  return field->value();
}

}  // namespace

// The views point into the request, which must stay alive and unchanged while the result is in
// use.
HopSigned hop_signed_parts(const Request& request) {
  return {.method = request.method_string(),
          .target = request.target(),
          .authorization = first_field(request, "authorization"),
          .session_id = first_field(request, "mcp-session-id"),
          .cf_connecting_ip = first_field(request, "cf-connecting-ip"),
          .x_forwarded_for = first_field(request, "x-forwarded-for"),
          .body = request.body()};
}

// 16 random bytes give the 32 digits that hop_verified expects.
std::string new_hop_nonce() {
  std::array<unsigned char, nonce_digits / 2> bytes{};
  random_bytes(bytes);
  return lower_hex(bytes);
}

// The nonce is written as given; unless it is 32 lower-case hexadecimal digits, hop_verified will
// refuse the value.
std::string sign_hop(std::span<const unsigned char> key, std::int64_t unix_seconds, std::string_view nonce,
                     const HopSigned& request) {
  const std::string time = std::to_string(unix_seconds);
  std::string value(time_prefix);
  value.append(time).append(nonce_prefix).append(nonce).append(signature_prefix);
  value.append(signature_of(key, time, nonce, request));
  return value;
}

// The returned nonce is a view into header_value and is valid only as long as that text.
std::optional<std::string_view> hop_verified(std::span<const unsigned char> key, std::string_view header_value,
                                             const HopSigned& request, std::int64_t now_unix_seconds) {
  if (!header_value.starts_with(time_prefix)) return std::nullopt;
  std::string_view rest = header_value.substr(time_prefix.size());
  const std::size_t time_end = rest.find(nonce_prefix);
  if (time_end == std::string_view::npos) return std::nullopt;
  const std::string_view time = rest.substr(0, time_end);
  rest.remove_prefix(time_end + nonce_prefix.size());
  // Exactly 32 + 3 + 64 = 99 characters must follow ";n=". This rules out trailing text and keeps
  // the fixed offsets below within range.
  if (rest.size() != nonce_digits + signature_prefix.size() + signature_digits) return std::nullopt;
  const std::string_view nonce = rest.substr(0, nonce_digits);
  if (!rest.substr(nonce_digits).starts_with(signature_prefix)) return std::nullopt;
  const std::string_view signature = rest.substr(nonce_digits + signature_prefix.size());
  if (!is_lower_hex(nonce) || !is_lower_hex(signature)) return std::nullopt;
  const auto sent_at = parse_time(time);
  if (!sent_at) return std::nullopt;
  // A difference of exactly 30 seconds still passes; 31 does not.
  if (distance(*sent_at, now_unix_seconds) > static_cast<std::uint64_t>(hop_freshness_window.count())) {
    return std::nullopt;
  }
  // The MAC is computed last, after the cheaper checks, and over the time text as received rather
  // than the parsed number.
  if (!constant_time_equal(signature_of(key, time, nonce, request), signature)) return std::nullopt;
  return nonce;
}

bool SeenHopNonces::first_use(std::string_view nonce, std::int64_t now_unix_seconds) {
  const std::lock_guard lock(mutex_);
  // For a generation started at 1000, a call at 1059 changes nothing, and one at 1060 turns the
  // current nonces into the previous ones. A clock that steps back gives a negative difference and
  // starts no new generation.
  if (now_unix_seconds - generation_start_ >= generation_seconds) {
    // After a gap of two generations or more, even the newest remembered nonce is too old to
    // matter, so both sets are emptied.
    const bool one_generation_later = now_unix_seconds - generation_start_ < 2 * generation_seconds;
    previous_ = one_generation_later ? std::move(current_) : Nonces{};
    // A moved-from set has no guaranteed content, so it is cleared explicitly.
    current_.clear();
    generation_start_ = now_unix_seconds;
  }
  if (previous_.contains(nonce)) return false;
  // Insertion fails when the current generation already has the nonce, which makes the check and
  // the remembering one step under the lock.
  return current_.emplace(nonce).second;
}

}  // namespace korvane::http
