#pragma once

#include "records/records.hpp"
#include "util/clock.hpp"
#include "util/crypto.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// Milliseconds since the Unix epoch, as expiry times are kept in the database: instants of the
// relay's monotonic clock placed on its wall clock.
std::int64_t wall_ms(const Clock& clock, Instant at);
Instant instant_of(const Clock& clock, std::int64_t wall_ms);
// A wall time in milliseconds and in seconds since the Unix epoch, as last uses and usage hours
// are kept.
std::int64_t epoch_ms(WallTime at);
std::int64_t epoch_seconds(WallTime at);

// A stored JSON text, nothing when there is none or it does not parse.
std::optional<boost::json::value> parsed(const std::optional<std::string>& text);

// The digest written in hexadecimal, as notifications carry it.
std::optional<Sha256Digest> digest_of_hex(std::string_view hex);

std::string redirect_uris_text(const std::vector<std::string>& uris);
std::vector<std::string> redirect_uris_of(const std::string& text);

// A text field of a notification's payload; "" when it is missing or of another type.
std::string text_of(const boost::json::object& row, std::string_view key);

}  // namespace korvane
