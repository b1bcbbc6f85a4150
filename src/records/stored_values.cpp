/*
 * Converts values between their in-memory and stored forms; text that cannot be read gives an
 * empty result instead of a parse error.
 */
#include "records/stored_values.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace korvane {

namespace json = boost::json;

// Carries the distance from now over to the wall clock: an instant 5 s ahead becomes the current
// epoch time plus 5000.
std::int64_t wall_ms(const Clock& clock, Instant at) { return epoch_ms(clock.wall_now() + (at - clock.now())); }

std::int64_t epoch_ms(WallTime at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

std::int64_t epoch_seconds(WallTime at) {
  // The cast truncates toward zero, so 1999 ms gives 1.
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

Instant instant_of(const Clock& clock, std::int64_t at_ms) {
  const WallTime wall{std::chrono::milliseconds(at_ms)};
  // Reverses wall_ms; a time already past gives an instant before now.
  return clock.now() + (wall - clock.wall_now());
}

std::optional<json::value> parsed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  boost::system::error_code error;
  json::value value = json::parse(*text, error);
  if (error) return std::nullopt;
  return value;
}

std::string redirect_uris_text(const std::vector<std::string>& uris) {
  json::array list;
  for (const std::string& uri : uris) list.emplace_back(uri);
  return json::serialize(list);
}

std::vector<std::string> redirect_uris_of(const std::string& text) {
  std::vector<std::string> uris;
  // Text that does not parse or is no array gives the same empty list as a stored [].
  if (const auto list = parsed(text); list && list->is_array()) {
    for (const json::value& uri : list->get_array()) {
      if (uri.is_string()) uris.emplace_back(uri.get_string());
    }
  }
  return uris;
}

std::string text_of(const json::object& row, std::string_view key) {
  const json::value* value = row.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

std::optional<Sha256Digest> digest_of_hex(std::string_view hex) {
  Sha256Digest digest{};
  // Returning nothing here keeps a partly decoded digest from reaching the caller.
  if (!decode_hex(hex, digest)) return std::nullopt;
  return digest;
}

}  // namespace korvane
