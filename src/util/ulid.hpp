#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvane {

// A ULID in its canonical 26-character Crockford base32 text: 48 bits of Unix time in
// milliseconds followed by 80 bits from the secure random generator.
std::string new_ulid();
inline constexpr std::size_t ulid_text_length = 26;

// The same encoding for a given time and random part; new_ulid() is this with the wall clock
// and fresh randomness.
std::string encode_ulid(std::uint64_t unix_millis, const unsigned char (&random)[10]);

inline constexpr char crockford_alphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

}  // namespace korvane
