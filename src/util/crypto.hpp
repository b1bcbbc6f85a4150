#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvane {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view data);
Sha256Digest hmac_sha256(std::span<const unsigned char> key, std::string_view data);

// Fills the span from the operating system's cryptographically secure generator.
// Aborts the process if the generator fails: nothing the relay makes may fall back to weak randomness.
void random_bytes(std::span<unsigned char> out);

// Compares every byte whatever the contents; only a length mismatch returns early.
bool constant_time_equal(std::string_view a, std::string_view b);

std::string lower_hex(std::span<const unsigned char> bytes);
// Fills `out` from exactly twice as many hexadecimal digits, in either case; false for anything else.
bool decode_hex(std::string_view hex, std::span<unsigned char> out);

}  // namespace korvane
