#include "util/ulid.hpp"

#include "util/crypto.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>

namespace korvane {

std::string encode_ulid(std::uint64_t unix_millis, const unsigned char (&random)[10]) {
  // The 128 bits, most significant first: 48 bits of time, then the 80 random bits.
  unsigned char bytes[16];
  for (int i = 0; i < 6; ++i) bytes[i] = static_cast<unsigned char>(unix_millis >> (40 - 8 * i));
  for (int i = 0; i < 10; ++i) bytes[6 + i] = random[i];
  // 26 characters of 5 bits hold 130 bits: two leading zero bits, then the 128.
  std::string text(26, '0');
  for (int character = 0; character < 26; ++character) {
    unsigned group = 0;
    for (int bit = character * 5 - 2; bit < character * 5 + 3; ++bit) {
      const unsigned value = bit < 0 ? 0u : (bytes[bit / 8] >> (7 - bit % 8)) & 1u;
      group = (group << 1) | value;
    }
    text[static_cast<std::size_t>(character)] = crockford_alphabet[group];
  }
  return text;
}

namespace {

// Each thread draws from the secure generator a block at a time: a call to it costs far more than
// the ten bytes an id takes.
void take_random(unsigned char (&random)[10]) {
  constexpr std::size_t ids_per_block = 64;
  thread_local std::array<unsigned char, sizeof random * ids_per_block> block;
  thread_local std::size_t taken = block.size();
  if (taken == block.size()) {
    random_bytes(block);
    taken = 0;
  }
  std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(taken), sizeof random, random);
  taken += sizeof random;
}

}  // namespace

std::string new_ulid() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  unsigned char random[10];
  take_random(random);
  return encode_ulid(millis < 0 ? 0 : static_cast<std::uint64_t>(millis), random);
}

}  // namespace korvane
